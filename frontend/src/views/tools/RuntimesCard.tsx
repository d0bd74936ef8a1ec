// The local interpreters: re-detection, the form for adding one by hand, and a row per runtime
// with its chips, switch and remove button.
import { useState, type Dispatch, type SetStateAction } from "react";

import { api, errorText } from "../../api";
import { t } from "../../i18n";
import { BinIcon, PlusIcon, RefreshIcon, ServerIcon, TerminalIcon } from "../../theme/icons";
import { Switch } from "../../theme/Switch";
import { RUNTIME_LANGS, type Runtime } from "./model";
import { CardHead, Chip, IconButton } from "./parts";

interface Props {
  runtimes: Runtime[];
  setRuntimes: Dispatch<SetStateAction<Runtime[]>>;
  selected: string;
  setSelected: Dispatch<SetStateAction<string>>;
  setError: (text: string) => void;
  reload: () => Promise<void>;
}

export function RuntimesCard({ runtimes, setRuntimes, setSelected, setError, reload }: Props) {
  const [probing, setProbing] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [id, setId] = useState("");
  const [name, setName] = useState("");
  const [path, setPath] = useState("");
  const [lang, setLang] = useState("js");

  const redetect = async () => {
    setProbing(true);
    try {
      const answer = (await api.refreshRuntimes()) as { runtimes?: Runtime[] } | null;
      const list = Array.isArray(answer?.runtimes) ? answer.runtimes : [];
      setRuntimes(list);
      if (list.length > 0) setSelected((cur) => (list.some((r) => r.id === cur) ? cur : list[0].id));
    } catch {
      // Not shown; the list stays.
    } finally {
      setProbing(false);
    }
  };

  const submit = async () => {
    if (id === "" || path === "") return;
    setError("");
    try {
      await api.addRuntime(id, name, path, lang);
      setId("");
      setName("");
      setPath("");
      setFormOpen(false);
      await reload();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const act = async (work: () => Promise<unknown>) => {
    try {
      await work();
      await reload();
    } catch {
      // Not shown: the view keeps what it showed.
    }
  };

  return (
    <section className="card" data-card="runtimes">
      <CardHead icon={<ServerIcon />} title={t("tools.runtimesTitle")} desc={t("tools.runtimesDesc")}>
        <button type="button" className="pill-outline pill-hover" disabled={probing} onClick={() => void redetect()}>
          <RefreshIcon size={15} />
          {probing ? t("tools.probing") : t("tools.refreshDetect")}
        </button>
        <button type="button" className="pill-outline pill-hover" onClick={() => setFormOpen((o) => !o)}>
          <PlusIcon size={15} />
          {t("tools.addManual")}
        </button>
      </CardHead>

      {formOpen && (
        <form
          className="mt-3 flex flex-col gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <div className="grid grid-cols-4 gap-2">
            <input className="field rounded-full font-mono" placeholder={t("tools.rtIdPlaceholder")} value={id} onChange={(e) => setId(e.target.value)} required />
            <input className="field rounded-full font-mono" placeholder={t("tools.rtPathPlaceholder")} value={path} onChange={(e) => setPath(e.target.value)} required />
            <input className="field rounded-full" placeholder={t("tools.rtNamePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} />
            <select className="field rounded-full" value={lang} onChange={(e) => setLang(e.target.value)} aria-label="lang">
              {RUNTIME_LANGS.map(([value, suffix]) => (
                <option key={value} value={value}>
                  {value}
                  {suffix ? t(suffix) : ""}
                </option>
              ))}
            </select>
          </div>
          <div className="flex justify-end">
            <button type="submit" className="pill pill-hover" disabled={id === "" || path === ""}>
              {t("common.add")}
            </button>
          </div>
        </form>
      )}

      {runtimes.length === 0 ? (
        <p className="mt-3 text-sm text-neutral-600 dark:text-neutral-400">{t("tools.noRuntimes")}</p>
      ) : (
        <div className="mt-3 flex flex-col gap-2">
          {runtimes.map((rt) => {
            const on = rt.enabled !== false;
            return (
              <div key={rt.id} className={`flex items-center gap-3 ${on ? "" : "opacity-45"}`} data-runtime={rt.id}>
                <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-neutral-200 text-neutral-600 dark:bg-neutral-800 dark:text-neutral-300">
                  <TerminalIcon size={15} />
                </span>
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-1.5">
                    <span className="font-mono font-semibold">{rt.id}</span>
                    <Chip>{rt.lang}</Chip>
                    {rt.mode === "compile" && <Chip>{t("tools.chipCompile")}</Chip>}
                    {rt.mode === "exec" && <Chip>{t("tools.chipExec")}</Chip>}
                    {rt.manual && <Chip>{t("tools.chipManual")}</Chip>}
                    {rt.unusable && (
                      <Chip className="border-amber-400 text-amber-700 dark:text-amber-400" title={rt.unusable}>
                        {t("tools.chipUnusable")}
                      </Chip>
                    )}
                  </div>
                  {rt.unusable ? (
                    <div className="truncate text-xs text-neutral-600 dark:text-neutral-400" title={rt.unusable} data-unusable>
                      {rt.path}
                    </div>
                  ) : (
                    <div className="truncate text-xs text-neutral-600 dark:text-neutral-400">
                      {rt.version} · {rt.path}
                    </div>
                  )}
                </div>
                <Switch
                  size="sm"
                  on={on}
                  label={rt.id}
                  title={on ? t("tools.rtEnabledTitle") : t("tools.pausedTitle")}
                  onChange={() => void act(() => api.setRuntimeEnabled(rt.id, !on))}
                />
                <IconButton title={t("common.remove")} onClick={() => void act(() => api.removeRuntime(rt.id))}>
                  <BinIcon size={16} />
                </IconButton>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
