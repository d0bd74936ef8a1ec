// The local plug-ins with what each contributes; rescan and switch. The card's texts are Chinese
// in both languages.
import { useState, type Dispatch, type SetStateAction } from "react";

import { api, errorText } from "../../api";
import { RefreshIcon, WrenchIcon } from "../../theme/icons";
import { Switch } from "../../theme/Switch";
import { pluginChips, type Plugin } from "./model";
import { ErrorLine } from "../form/kit";
import { CardHead, Chip } from "./parts";

interface Props {
  plugins: Plugin[];
  setPlugins: Dispatch<SetStateAction<Plugin[]>>;
  dir: string;
}

export function PluginCard({ plugins, setPlugins, dir }: Props) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const rescan = async () => {
    setBusy(true);
    try {
      await api.refreshPlugins();
      const answer = (await api.listPlugins()) as { plugins?: Plugin[] } | null;
      setPlugins(Array.isArray(answer?.plugins) ? answer.plugins : []);
    } catch {
      // Not shown; the list stays.
    } finally {
      setBusy(false);
    }
  };

  const toggle = async (p: Plugin) => {
    setBusy(true);
    setError("");
    try {
      await api.togglePlugin(p.id, !p.enabled);
      setPlugins((list) => list.map((x) => (x.id === p.id ? { ...x, enabled: !p.enabled } : x)));
    } catch (e) {
      // The switch stays as stored; the refusal says why (a settings file at its bound, say).
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const desc = (
    <>
      在插件目录建 <span className="font-mono">&lt;名字&gt;/plugin.json</span> 声明工具 / 提示词 / 技能 / 定时任务，重扫即生效
    </>
  );
  return (
    <section className="card" data-card="plugins">
      <CardHead icon={<WrenchIcon />} title="本地插件" desc={desc}>
        <button type="button" className="pill-outline pill-hover" disabled={busy} onClick={() => void rescan()}>
          <RefreshIcon size={15} />
          重扫插件
        </button>
      </CardHead>
      {dir !== "" && <p className="mt-2 truncate font-mono text-xs text-neutral-600 dark:text-neutral-400" data-plugin-dir>{dir}</p>}
      <ErrorLine text={error} testId="plugin-error" />
      {plugins.length === 0 ? (
        <p className="mt-3 text-sm text-neutral-600 dark:text-neutral-400">还没有插件：把插件包放进上面的目录后点「重扫插件」</p>
      ) : (
        <div className="mt-3 flex flex-col gap-2">
          {plugins.map((p) => (
            <div key={p.id} className={`flex items-center gap-3 ${p.enabled ? "" : "opacity-45"}`} data-plugin={p.id}>
              <div className="min-w-0 flex-1">
                <div className="flex flex-wrap items-center gap-1.5">
                  <span className="font-semibold">{p.name}</span>
                  {pluginChips(p).map((c, i) => (
                    <Chip key={i}>{c}</Chip>
                  ))}
                </div>
                {p.description && <div className="truncate text-xs text-neutral-600 dark:text-neutral-400">{p.description}</div>}
              </div>
              <Switch size="sm" on={!!p.enabled} disabled={busy} label={p.name || p.id} title={p.enabled ? "停用插件" : "启用插件"} onChange={() => void toggle(p)} />
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
