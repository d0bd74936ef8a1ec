// The remote access view: the HTTP API's switch, address and credentials, the pairing QR code
// with the relay and STUN settings, ready-made client examples and the terminal command.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { api, errorText } from "../../api";
import type { ViewProps } from "../../frame/views";
import { t, useLang } from "../../i18n";
import { CheckIcon, RemoteIcon, RefreshIcon } from "../../theme/icons";
import { ErrorLine, Toggle, useTick } from "../form/kit";
import { serviceAddress, splitStun } from "../form/rules";
import { KEY_PLACEHOLDER, PASSWORD_PLACEHOLDER, agentExamples, openaiExamples } from "./examples";

export interface RemoteConfig {
  remote_enabled: boolean;
  host: string;
  port: number;
  client_key: string;
  access_password?: string;
  password_enabled?: boolean;
  cloud_relay_url?: string | null;
  stun_servers?: string[] | null;
  revision: number;
}

interface QrPayload {
  nat?: string;
  rid?: string;
  port?: number;
  methods?: { lan?: string[]; direct6?: string[]; relay?: string };
  addrs?: { lan?: string[] };
  cloud?: string;
}
interface QrResult {
  svg?: string;
  payload?: QrPayload;
}

const NAT: Record<string, [string, boolean]> = {
  none: ["remote.qrNatNone", true],
  cone: ["remote.qrNatCone", true],
  symmetric: ["remote.qrNatSymmetric", false],
};

// The LAN addresses of a payload: its own list, else the probed ones with the port.
export function lanAddresses(p: QrPayload): string[] {
  const own = p.methods?.lan ?? [];
  if (own.length > 0) return own;
  return (p.addrs?.lan ?? []).map((a) => `http://${a}:${p.port}`);
}

type Copied = "" | "key" | "pwd" | "baseurl";

function Mono({ value, label, type = "text" }: { value: string; label: string; type?: string }) {
  return <input readOnly aria-label={label} type={type} className="field min-w-0 flex-1 font-mono text-xs" value={value} />;
}

function Small({ onClick, children, disabled, title }: { onClick: () => void; children: ReactNode; disabled?: boolean; title?: string }) {
  return (
    <button type="button" className="pill-outline pill-hover shrink-0 px-3 py-1 text-xs" onClick={onClick} disabled={disabled} title={title}>
      {children}
    </button>
  );
}

function Title({ title, desc }: { title: string; desc?: string }) {
  return (
    <div>
      <h2 className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{title}</h2>
      {desc && <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{desc}</p>}
    </div>
  );
}

function Examples({ text, testId }: { text: string; testId: string }) {
  return (
    <pre className="mt-3 overflow-x-auto rounded-xl bg-neutral-900 p-3 font-mono text-xs leading-relaxed text-neutral-100" data-testid={testId}>
      {text}
    </pre>
  );
}

export default function RemoteView({ onStats }: ViewProps) {
  useLang();
  const [cfg, setCfg] = useState<RemoteConfig | null>(null);
  const [host, setHost] = useState("");
  const [port, setPort] = useState("");
  const [enabled, setEnabled] = useState(false);
  const [shownPwd, setShownPwd] = useState("");
  const [newPwd, setNewPwd] = useState("");
  const [pwdOn, setPwdOn] = useState(true);
  const [visible, setVisible] = useState(false);
  const [test, setTest] = useState<null | "passed" | { error: string }>(null);
  const [saveError, setSaveError] = useState("");
  const [pwdError, setPwdError] = useState("");
  const [keyError, setKeyError] = useState("");
  const [copied, setCopied] = useState<Copied>("");
  const [qr, setQr] = useState<QrResult | null>(null);
  const [probing, setProbing] = useState(false);
  const [qrError, setQrError] = useState("");
  const [cloud, setCloud] = useState("");
  const [stun, setStun] = useState("");
  const [cloudTick, flashCloud] = useTick();
  const [stunTick, flashStun] = useTick();
  const [install, setInstall] = useState<null | { path?: string; hint?: string; error?: string }>(null);
  const [installing, setInstalling] = useState(false);

  // The newest settings answered: one with a lower revision than an answer already seen is older.
  const newest = useRef<RemoteConfig | null>(null);
  const seen = (c: RemoteConfig) => {
    if (!newest.current || c.revision >= newest.current.revision) newest.current = c;
    return newest.current;
  };
  const fill = (c: RemoteConfig) => {
    setCfg(c);
    setHost(c.host);
    setPort(String(c.port));
  };
  const reload = async () => {
    const c = seen((await api.getRemoteConfig()) as RemoteConfig);
    setCfg(c);
    return c;
  };
  const probe = useCallback(() => {
    setProbing(true);
    setQrError("");
    api
      .getRemoteQr()
      .then((a: QrResult) => setQr(a))
      .catch((e: unknown) => {
        setQr(null);
        setQrError(errorText(e));
      })
      .finally(() => {
        setProbing(false);
        // The first probe gives the pairing its id, which raises the stored revision: the
        // revision shown follows (once the settings are shown at all).
        api.getRemoteConfig().then(
          (c: RemoteConfig) => {
            const n = seen(c);
            setCfg((old) => (old ? n : old));
          },
          () => {},
        );
      });
  }, []);

  useEffect(() => {
    api
      .getRemoteConfig()
      .then((answer: RemoteConfig) => {
        const c = seen(answer);
        fill(c);
        setEnabled(c.remote_enabled);
        setShownPwd(c.access_password ?? "");
        setPwdOn(c.password_enabled !== false);
        setCloud(c.cloud_relay_url ?? "");
        setStun((c.stun_servers ?? []).join(", "));
      })
      .catch(() => {});
    probe();
  }, [probe]);

  if (!cfg) return null;

  const portNum = Number(port);
  const changed = host.trim() !== cfg.host || portNum !== cfg.port || enabled !== cfg.remote_enabled;
  const addr = serviceAddress(cfg.host, cfg.port);
  const touch = () => setTest(null);

  const copy = (text: string, which: Copied) => {
    if (!text) return;
    navigator.clipboard
      .writeText(text)
      .then(() => {
        setCopied(which);
        setTimeout(() => setCopied((c) => (c === which ? "" : c)), 1500);
      })
      .catch(() => {});
  };
  const CopyButton = ({ text, which }: { text: string; which: Copied }) => (
    <Small onClick={() => copy(text, which)}>
      {copied === which ? <CheckIcon size={14} /> : <RemoteIcon size={14} />}
      {copied === which ? t("common.copied") : t("common.copy")}
    </Small>
  );

  const runTest = async () => {
    setTest(null);
    setSaveError("");
    if (changed && portNum !== cfg.port) {
      try {
        const a = (await api.checkPort(host.trim() || "127.0.0.1", portNum)) as { available?: boolean; addr?: string; reason?: string };
        if (a.available === false) {
          setTest({ error: t("remote.portConflict") + (a.addr ?? "") + " " + (a.reason || t("remote.portInUse")) + t("remote.portConflictFix") });
          return;
        }
      } catch (e) {
        setTest({ error: errorText(e) });
        return;
      }
    }
    try {
      await api.saveRemoteConfig(enabled, host, portNum);
      setTest("passed");
      fill(await reload());
      onStats();
    } catch (e) {
      setTest({ error: errorText(e) });
    }
  };
  const save = async () => {
    if (test !== "passed" && changed) {
      setSaveError(t("remote.saveRequiresTest"));
      return;
    }
    setSaveError("");
    try {
      await api.saveRemoteConfig(enabled, host, portNum);
      await reload();
      onStats();
    } catch (e) {
      setSaveError(errorText(e));
    }
  };
  const rotatePwd = async () => {
    setPwdError("");
    try {
      const a = (await api.regenerateAccessPassword()) as { access_password?: string };
      setShownPwd(a.access_password ?? "");
      setNewPwd("");
      await reload();
      onStats();
    } catch (e) {
      setPwdError(errorText(e));
    }
  };
  const savePwd = async () => {
    setPwdError("");
    try {
      await api.saveAccessPassword(newPwd, pwdOn);
      const c = await reload();
      setShownPwd(c.access_password ?? "");
      setNewPwd("");
      onStats();
    } catch (e) {
      setPwdError(errorText(e));
    }
  };
  const saveRelay = async (run: () => Promise<unknown>, flash: () => void) => {
    setQrError("");
    try {
      await run();
      flash();
      probe();
    } catch (e) {
      setQrError(errorText(e));
    }
  };
  const runInstall = async () => {
    setInstalling(true);
    setInstall(null);
    try {
      setInstall((await api.installCli()) as { path?: string; hint?: string });
    } catch (e) {
      setInstall({ error: errorText(e) });
    } finally {
      setInstalling(false);
    }
  };

  const key = cfg.client_key;
  const exampleKey = visible ? key : KEY_PLACEHOLDER;
  const examplePwd = visible ? shownPwd : PASSWORD_PLACEHOLDER;
  const payload = qr?.payload;
  const [natKey, natGreen] = NAT[payload?.nat ?? ""] ?? ["remote.qrNatUnknown", false];
  const lan = payload ? lanAddresses(payload) : [];
  const direct6 = payload?.methods?.direct6 ?? [];
  const relay = payload?.methods?.relay;
  const addrLine = (a: string, dim = false) => (
    <div key={a} className={`truncate font-mono text-xs ${dim ? "text-neutral-400" : "text-neutral-700 dark:text-neutral-300"}`}>{a}</div>
  );
  const none = <div className="text-xs text-neutral-600 dark:text-neutral-400">{t("remote.qrNone")}</div>;

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-4 p-6" data-view="remote">
      <div>
        <h1 className="text-xl font-semibold text-neutral-900 dark:text-neutral-50">{t("remote.title")}</h1>
        <p className="mt-1 text-sm text-neutral-600 dark:text-neutral-400" data-testid="remote-subtitle">
          {t("remote.subtitle")}
          {cfg.revision}
          {t("remote.subtitleSuffix")}
        </p>
      </div>

      <section className="card flex flex-col gap-4" data-testid="remote-settings">
        <div className="flex items-center justify-between gap-4">
          <Title title={t("remote.enableTitle")} desc={t("remote.enableDesc")} />
          <Toggle on={enabled} label={t("remote.enableTitle")} onChange={(v) => {
            setEnabled(v);
            touch();
          }} />
        </div>
        <div className="flex gap-3">
          <label className="flex-1 text-xs font-medium text-neutral-600 dark:text-neutral-300">
            {t("remote.listenHost")}
            <input className="field mt-1 w-full font-mono" value={host} placeholder={t("remote.hostPlaceholder")}
              onChange={(e) => {
                setHost(e.target.value);
                touch();
              }} />
          </label>
          <label className="w-40 text-xs font-medium text-neutral-600 dark:text-neutral-300">
            {t("remote.port")}
            <input className="field mt-1 w-full font-mono" value={port} placeholder="8600"
              onChange={(e) => {
                setPort(e.target.value);
                touch();
              }} />
          </label>
        </div>
        <div>
          <div className="mb-1 text-xs font-medium text-neutral-600 dark:text-neutral-300">{t("remote.clientKeyLabel")}</div>
          <div className="flex items-center gap-2">
            <Mono value={key} label={t("remote.clientKeyLabel")} type={visible ? "text" : "password"} />
            <CopyButton text={key} which="key" />
            <Small onClick={() => {
              setKeyError("");
              // A refused key (the settings file at its bound, say) leaves the stored one: say why.
              api.regenerateClientKey().then(
                // The new key is shown once read back (a failed read keeps the one shown).
                () => void reload().then(onStats, () => {}),
                (e: unknown) => setKeyError(errorText(e)),
              );
            }}>
              <RefreshIcon size={14} />
              {t("remote.rotate")}
            </Small>
          </div>
          <ErrorLine text={keyError} testId="key-error" />
        </div>
        <div className="rounded-2xl bg-neutral-100 p-4 dark:bg-neutral-900" data-testid="password-panel">
          <div className="flex items-center justify-between gap-4">
            <Title title={t("remote.pwdTitle")} desc={t("remote.pwdDesc")} />
            <Toggle on={pwdOn} label={t("remote.pwdTitle")} onChange={setPwdOn} />
          </div>
          <div className="mt-3 flex items-center gap-2">
            <Mono value={shownPwd} label={t("remote.pwdTitle")} type={visible ? "text" : "password"} />
            <Small onClick={() => setVisible((v) => !v)}>{visible ? t("common.hide") : t("common.show")}</Small>
            <CopyButton text={shownPwd} which="pwd" />
            <Small onClick={() => void rotatePwd()}>
              <RefreshIcon size={14} />
              {t("remote.rotate")}
            </Small>
          </div>
          <div className="mt-2 flex items-center gap-2">
            <input className="field min-w-0 flex-1 font-mono text-xs" type={visible ? "text" : "password"} autoComplete="new-password"
              aria-label={t("remote.pwdPlaceholder")} placeholder={t("remote.pwdPlaceholder")} value={newPwd}
              onChange={(e) => setNewPwd(e.target.value)} />
            <Small onClick={() => void savePwd()}>{t("remote.savePwd")}</Small>
          </div>
        </div>
        {pwdError && <p className="-mt-2 text-xs text-red-700 dark:text-red-400" data-testid="pwd-error">{pwdError}</p>}
        {test === "passed" && (
          <div className="flex items-center gap-2 rounded-xl bg-neutral-100 px-3 py-2 text-xs text-neutral-700 dark:bg-neutral-900 dark:text-neutral-300" data-testid="test-result">
            <CheckIcon size={14} />
            {t("remote.testPass") + addr}
          </div>
        )}
        {test !== null && test !== "passed" && (
          <div className="rounded-xl bg-red-50 px-3 py-2 text-xs text-red-700 dark:bg-red-950 dark:text-red-400" data-testid="test-result">{test.error}</div>
        )}
        {saveError && <p className="text-xs text-red-700 dark:text-red-400" data-testid="save-error">{saveError}</p>}
        <div className="flex justify-end gap-2">
          <button type="button" className="pill-outline pill-hover" onClick={() => void runTest()}>
            <RemoteIcon size={16} />
            {t("remote.test")}
          </button>
          <button type="button" className="pill" disabled={!(changed && test === "passed")} onClick={() => void save()}>
            {t("common.save")}
          </button>
        </div>
      </section>

      <section className="card" data-testid="remote-qr">
        <div className="flex items-start justify-between gap-4">
          <Title title={t("remote.qrTitle")} desc={t("remote.qrDesc")} />
          <Small onClick={probe} disabled={probing}>
            <RefreshIcon size={14} />
            {probing ? "…" : t("remote.qrRefresh")}
          </Small>
        </div>
        <div className="mt-4 flex gap-4">
          <div className="flex size-[200px] shrink-0 items-center justify-center rounded-2xl bg-white" data-testid="qr-box">
            {qr?.svg ? (
              <img className="size-[176px]" alt="QR" data-testid="qr-image" src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(qr.svg)}`} />
            ) : (
              <span className="text-xs text-neutral-600">{qrError ? t("remote.qrProbeFail") : t("remote.qrGenerate")}</span>
            )}
          </div>
          {payload && (
            <div className="flex min-w-0 flex-1 flex-col gap-2">
              <div className="flex flex-wrap gap-2">
                <span className={`chip ${natGreen ? "text-emerald-700 dark:text-emerald-400" : ""}`} data-testid="nat-chip">{t(natKey)}</span>
                {payload.rid && (
                  <span className="chip font-mono" title={t("remote.qrRidTip")}>
                    {t("remote.qrRid") + ": " + payload.rid.slice(0, 8) + "…"}
                  </span>
                )}
              </div>
              <div data-testid="method-lan">
                <div className="text-xs font-medium">{t("remote.qrMethodLan")}</div>
                {lan.length > 0 ? lan.map((a) => addrLine(a)) : none}
              </div>
              <div>
                <div className="text-xs font-medium">{t("remote.qrMethodDirect6")}</div>
                {direct6.length > 0 ? direct6.map((a) => addrLine(a)) : none}
              </div>
              <div>
                <div className="text-xs font-medium">{t("remote.qrMethodRelay")}</div>
                {relay && addrLine(relay)}
                {payload.cloud && payload.cloud !== relay && addrLine(payload.cloud, true)}
              </div>
            </div>
          )}
        </div>
        <div className="mt-4">
          <div className="flex items-center gap-2">
            <input className="field min-w-0 flex-1 font-mono text-xs" aria-label={t("remote.qrCloudLabel")} placeholder={t("remote.qrCloudPlaceholder")}
              value={cloud} onChange={(e) => setCloud(e.target.value)} />
            <Small onClick={() => void saveRelay(() => api.saveCloudRelay(cloud), flashCloud)}>
              {cloudTick ? <CheckIcon size={14} /> : t("common.save")}
            </Small>
          </div>
          <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("remote.qrCloudLabel")}</p>
        </div>
        <div className="mt-3">
          <div className="flex items-center gap-2">
            <input className="field min-w-0 flex-1 font-mono text-xs" aria-label={t("remote.stunLabel")} placeholder={t("remote.stunPlaceholder")}
              value={stun} onChange={(e) => setStun(e.target.value)} />
            <Small onClick={() => void saveRelay(() => api.saveStunServers(splitStun(stun)), flashStun)}>
              {stunTick ? <CheckIcon size={14} /> : t("common.save")}
            </Small>
          </div>
          <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("remote.stunLabel")}</p>
        </div>
        {qrError && <p className="mt-2 text-xs text-red-700 dark:text-red-400" data-testid="qr-error">{qrError}</p>}
        <p className="mt-3 rounded-xl bg-neutral-100 p-3 text-xs text-neutral-600 dark:bg-neutral-900 dark:text-neutral-400">{t("remote.qrPrivacy")}</p>
      </section>

      <section className="card" data-testid="remote-openai">
        <Title title={t("remote.openaiTitle")} desc={t("remote.openaiDesc")} />
        <p className="mt-3 rounded-xl bg-neutral-100 p-3 text-xs text-neutral-600 dark:bg-neutral-900 dark:text-neutral-400">{t("remote.mcpNote")}</p>
        <div className="mt-3 flex items-center gap-2">
          <Mono value={`${addr}/v1`} label="Base URL" />
          <CopyButton text={`${addr}/v1`} which="baseurl" />
        </div>
        <Examples text={openaiExamples(addr, exampleKey)} testId="examples-openai" />
      </section>

      <section className="card" data-testid="remote-agent">
        <Title title={t("remote.agentTitle")} />
        <Examples text={agentExamples(addr, exampleKey, examplePwd)} testId="examples-agent" />
      </section>

      <section className="card" data-testid="remote-cli">
        <Title title={t("remote.cliTitle")} desc={t("remote.cliDesc")} />
        <div className="mt-3 flex items-center gap-3">
          <button type="button" className="pill" disabled={installing} onClick={() => void runInstall()}>
            {installing ? "..." : t("remote.cliInstall")}
          </button>
          {install?.path && <span className="font-mono text-xs">{install.path}</span>}
          {install?.error && <span className="text-xs text-red-700 dark:text-red-400">{install.error}</span>}
        </div>
        {install?.hint && <p className="mt-2 text-xs text-neutral-600 dark:text-neutral-400">{install.hint}</p>}
      </section>
    </div>
  );
}
