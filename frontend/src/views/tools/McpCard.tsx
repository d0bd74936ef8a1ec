// MCP servers: scan a port range for servers, connect one found or typed (which imports its tools
// at once), and re-import, pause or remove the connected ones.
import { useState } from "react";

import { api, errorText } from "../../api";
import { t } from "../../i18n";
import { BinIcon, GlobeIcon, PlusIcon, RefreshIcon } from "../../theme/icons";
import { Switch } from "../../theme/Switch";
import { importStatus, kindOf, parsePort, scanHost, type FoundServer, type McpServer, type Tool } from "./model";
import { CardHead, Chip, IconButton } from "./parts";

interface Props {
  servers: McpServer[];
  tools: Tool[];
  reload: () => Promise<void>;
  refreshOverview: () => void;
}

export function McpCard({ servers, tools, reload, refreshOverview }: Props) {
  const [host, setHost] = useState("127.0.0.1");
  const [from, setFrom] = useState("8000");
  const [to, setTo] = useState("8100");
  const [url, setUrl] = useState("");
  const [found, setFound] = useState<FoundServer[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");

  const scan = async () => {
    setBusy(true);
    setStatus("");
    setFound(null);
    try {
      const answer = (await api.mcpDiscover(scanHost(host), parsePort(from, 8000), parsePort(to, 8100))) as { servers?: FoundServer[] } | null;
      setFound(Array.isArray(answer?.servers) ? answer.servers : []);
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const connect = async (target: string) => {
    setBusy(true);
    setStatus("");
    try {
      const connected = (await api.mcpConnect(target)) as { id: string; server?: { name?: string } };
      const imported = (await api.mcpImport(connected.id)) as { imported?: number; skipped?: number };
      setStatus(importStatus(connected.server?.name ?? "", imported?.imported ?? 0, imported?.skipped ?? 0));
      setUrl("");
      setFound(null);
      await reload();
      refreshOverview();
    } catch (e) {
      // The URL and the found list stay; a server stored before a failed import shows at the next reload.
      setStatus(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const reimport = async (server: McpServer) => {
    setBusy(true);
    setStatus("");
    try {
      const imported = (await api.mcpImport(server.id)) as { imported?: number; skipped?: number };
      setStatus(importStatus(server.name ?? "", imported?.imported ?? 0, imported?.skipped ?? 0));
      await reload();
      refreshOverview();
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const act = async (work: () => Promise<unknown>, overview: boolean) => {
    try {
      await work();
      await reload();
      if (overview) refreshOverview();
    } catch {
      // Not shown: the view keeps what it showed.
    }
  };

  const toolCount = (id: string) => tools.filter((tool) => kindOf(tool) === "mcp" && tool.kind?.server_id === id).length;

  return (
    <section className="card" data-card="mcp">
      <CardHead icon={<GlobeIcon />} title={t("tools.mcpTitle")} desc={t("tools.mcpDesc")} />
      <div className="mt-3 grid grid-cols-6 gap-2">
        <input className="field rounded-full font-mono" title="Host" aria-label="Host" value={host} onChange={(e) => setHost(e.target.value)} />
        <input
          className="field rounded-full font-mono"
          inputMode="numeric"
          placeholder={t("tools.mcpFrom")}
          aria-label={t("tools.mcpFrom")}
          value={from}
          onChange={(e) => setFrom(e.target.value)}
        />
        <input
          className="field rounded-full font-mono"
          inputMode="numeric"
          placeholder={t("tools.mcpTo")}
          aria-label={t("tools.mcpTo")}
          value={to}
          onChange={(e) => setTo(e.target.value)}
        />
        <button type="button" className="pill pill-hover" disabled={busy} onClick={() => void scan()}>
          <RefreshIcon size={15} />
          {busy ? t("tools.mcpScanning") : t("tools.mcpScan")}
        </button>
        <input
          className="field col-span-2 rounded-full font-mono"
          placeholder={t("tools.mcpManualUrl")}
          aria-label={t("tools.mcpManualUrl")}
          value={url}
          onChange={(e) => setUrl(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
            const target = url.trim();
            if (target !== "") void connect(target);
          }}
        />
      </div>

      {status && <p className="mt-2 text-xs text-neutral-600 dark:text-neutral-400" data-status>{status}</p>}

      {found !== null &&
        (found.length === 0 ? (
          <p className="mt-3 text-sm text-neutral-600 dark:text-neutral-400">{t("tools.mcpNone")}</p>
        ) : (
          <div className="mt-3 flex flex-col gap-2">
            {found.map((f) => (
              <div key={f.url} className="flex items-center gap-3 rounded-2xl border border-dashed border-neutral-300 px-3 py-2 dark:border-neutral-700" data-found={f.url}>
                <GlobeIcon size={16} />
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-1.5">
                    <span className="font-semibold">{f.name}</span>
                    <Chip>{f.version || "MCP"}</Chip>
                  </div>
                  <div className="truncate font-mono text-xs text-neutral-600 dark:text-neutral-400">{f.url}</div>
                </div>
                <button type="button" className="pill pill-hover" disabled={busy} onClick={() => void connect(f.url)}>
                  <PlusIcon size={15} />
                  {t("tools.mcpConnect")}
                </button>
              </div>
            ))}
          </div>
        ))}

      {servers.length === 0 ? (
        <p className="mt-3 text-sm text-neutral-600 dark:text-neutral-400">{t("tools.mcpEmpty")}</p>
      ) : (
        <div className="mt-3 flex flex-col gap-2">
          {servers.map((s) => {
            const on = s.enabled !== false;
            return (
              <div key={s.id} className={`flex items-center gap-3 ${on ? "" : "opacity-45"}`} data-server={s.name}>
                <GlobeIcon size={16} />
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-1.5">
                    <span className="font-semibold">{s.name}</span>
                    <Chip>MCP</Chip>
                    <Chip>
                      {toolCount(s.id)} {t("tools.mcpTools")}
                    </Chip>
                  </div>
                  <div className="truncate font-mono text-xs text-neutral-600 dark:text-neutral-400">{s.url}</div>
                </div>
                <IconButton title={t("tools.mcpImport")} disabled={busy} onClick={() => void reimport(s)}>
                  <RefreshIcon size={16} />
                </IconButton>
                <Switch
                  size="sm"
                  on={on}
                  label={s.name}
                  title={on ? t("tools.mcpEnabledTitle") : t("tools.pausedTitle")}
                  onChange={() => void act(() => api.mcpToggle(s.id, !on), false)}
                />
                <IconButton title={t("common.remove")} onClick={() => void act(() => api.mcpRemove(s.id), true)}>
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
