// The tools view: interpreters, MCP servers, plug-ins, the script card and every registered tool.
// One reload feeds all five cards; it runs at mount, once the view listens to the backend's tool
// and runtime events, on those events and after the view's own actions; the last one started wins.
import { useCallback, useEffect, useRef, useState } from "react";

import { api, useBackendEvent } from "../../api";
import type { ViewProps } from "../../frame/views";
import { useLang } from "../../i18n";
import { McpCard } from "./McpCard";
import type { McpServer, Plugin, Runtime, Tool, ToolStat } from "./model";
import { PluginCard } from "./PluginCard";
import { RegisteredCard } from "./RegisteredCard";
import { RuntimesCard } from "./RuntimesCard";
import { ScriptCard } from "./ScriptCard";
import { templateFor } from "./templates";

export type StatMap = Map<string, ToolStat>;

const listOf = <T,>(answer: unknown, key: string): T[] => {
  const v = (answer as Record<string, unknown> | null | undefined)?.[key];
  return Array.isArray(v) ? (v as T[]) : [];
};

export default function ToolsView({ onStats }: Partial<Pick<ViewProps, "onStats">>) {
  const lang = useLang();
  const [tools, setTools] = useState<Tool[]>([]);
  const [runtimes, setRuntimes] = useState<Runtime[]>([]);
  const [servers, setServers] = useState<McpServer[]>([]);
  const [stats, setStats] = useState<StatMap>(() => new Map());
  const [plugins, setPlugins] = useState<Plugin[]>([]);
  const [pluginDir, setPluginDir] = useState("");
  const [selected, setSelected] = useState("");
  const [code, setCode] = useState(() => templateFor("js"));
  const [error, setError] = useState("");

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const overview = useRef(onStats);
  overview.current = onStats;
  const refreshOverview = useCallback(() => overview.current?.(), []);

  // Reloads overlap; only the answers of the one started last are shown.
  const reloads = useRef(0);
  const reload = useCallback(async () => {
    const seq = ++reloads.current;
    let answers: unknown[];
    try {
      answers = await Promise.all([
        api.listTools(),
        api.listRuntimes(),
        api.mcpList(),
        api.getToolStats().catch(() => []),
      ]);
    } catch {
      return;
    }
    if (!mounted.current || seq !== reloads.current) return;
    const [toolsAnswer, runtimesAnswer, serversAnswer, statsAnswer] = answers;
    const rts = listOf<Runtime>(runtimesAnswer, "runtimes");
    setTools(listOf<Tool>(toolsAnswer, "tools"));
    setRuntimes(rts);
    setServers(listOf<McpServer>(serversAnswer, "servers"));
    setStats(new Map((Array.isArray(statsAnswer) ? (statsAnswer as ToolStat[]) : []).map((s) => [s?.id, s])));
    api.listPlugins().then(
      (a: unknown) => {
        if (!mounted.current || seq !== reloads.current) return;
        setPlugins(listOf<Plugin>(a, "plugins"));
        const dir = (a as { dir?: unknown } | null)?.dir;
        setPluginDir(typeof dir === "string" ? dir : "");
      },
      () => {},
    );
    if (rts.length > 0) setSelected((cur) => (cur === "" ? rts[0].id : cur));
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);
  // An announcement sent before both subscriptions were in place reached no one (the start-up
  // detection's, say, while the first reload still found no runtimes): load once more then.
  const subscribed = useRef(0);
  const onSubscribed = useCallback(() => {
    subscribed.current += 1;
    if (subscribed.current === 2) void reload();
  }, [reload]);
  useBackendEvent("tools-updated", () => void reload(), onSubscribed);
  useBackendEvent("runtimes-updated", () => void reload(), onSubscribed);

  return (
    <div className="flex h-full flex-col gap-4 overflow-y-auto p-6" data-view="tools">
      <RuntimesCard
        runtimes={runtimes}
        setRuntimes={setRuntimes}
        selected={selected}
        setSelected={setSelected}
        setError={setError}
        reload={reload}
      />
      <McpCard servers={servers} tools={tools} reload={reload} refreshOverview={refreshOverview} />
      <PluginCard plugins={plugins} setPlugins={setPlugins} dir={pluginDir} />
      <ScriptCard
        runtimes={runtimes}
        selected={selected}
        setSelected={setSelected}
        code={code}
        setCode={setCode}
        error={error}
        setError={setError}
        reload={reload}
        refreshOverview={refreshOverview}
      />
      <RegisteredCard tools={tools} stats={stats} lang={lang} reload={reload} refreshOverview={refreshOverview} />
    </div>
  );
}
