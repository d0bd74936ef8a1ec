// Write a script, test it with parameters, and save it as a tool of the chosen runtime.
import { useState, type Dispatch, type SetStateAction } from "react";

import { api, errorText } from "../../api";
import { t } from "../../i18n";
import { CodeIcon, PlayIcon, WrenchIcon } from "../../theme/icons";
import { readTestParams, type Runtime } from "./model";
import { CardHead, Chip } from "./parts";
import { templateFor } from "./templates";

type RunResult = { state: "running" } | { state: "ok"; value: unknown } | { state: "failed"; value: string };

interface Props {
  runtimes: Runtime[];
  selected: string;
  setSelected: Dispatch<SetStateAction<string>>;
  code: string;
  setCode: (code: string) => void;
  error: string;
  setError: (text: string) => void;
  reload: () => Promise<void>;
  refreshOverview: () => void;
}

export function ScriptCard({ runtimes, selected, setSelected, code, setCode, error, setError, reload, refreshOverview }: Props) {
  const [name, setName] = useState("");
  const [desc, setDesc] = useState("");
  const [params, setParams] = useState('{ "a": 1, "b": 2 }');
  const [result, setResult] = useState<RunResult | null>(null);

  const choose = (id: string) => {
    setSelected(id);
    const rt = runtimes.find((r) => r.id === id);
    setCode(templateFor(rt?.lang || "js"));
  };

  const testRun = async () => {
    setError("");
    setResult({ state: "running" });
    const p = readTestParams(params);
    if (!p.ok) {
      setResult({ state: "failed", value: `Error: ${t("tools.badTestParams")}` });
      return;
    }
    try {
      setResult({ state: "ok", value: await api.runScript(selected, code, p.value) });
    } catch (e) {
      setResult({ state: "failed", value: errorText(e) });
    }
  };

  const save = async () => {
    setError("");
    if (name.trim() === "") return setError(t("tools.errNameRequired"));
    if (selected === "") return setError(t("tools.errRuntimeRequired"));
    try {
      await api.registerScriptTool(name, desc, selected, code);
      setName("");
      setDesc("");
      setResult(null);
      await reload();
      refreshOverview();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const none = selected === "";
  return (
    <section className="card" data-card="script">
      <CardHead icon={<CodeIcon />} title={t("tools.scriptTitle")} desc={t("tools.scriptDesc")} />
      <div className="mt-3 grid grid-cols-3 gap-2">
        <select className="field rounded-full" value={selected} onChange={(e) => choose(e.target.value)} aria-label="runtime">
          {runtimes.map((rt) => (
            <option key={rt.id} value={rt.id}>
              {rt.name}
              {t("tools.parenOpen")}
              {rt.lang}
              {t("tools.parenClose")}
            </option>
          ))}
        </select>
        <input className="field rounded-full" placeholder={t("tools.namePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} />
        <input className="field rounded-full" placeholder={t("tools.descPlaceholder")} value={desc} onChange={(e) => setDesc(e.target.value)} />
      </div>
      <textarea
        className="field mt-2 rounded-2xl font-mono text-xs"
        rows={11}
        spellCheck={false}
        value={code}
        onChange={(e) => setCode(e.target.value)}
        aria-label="code"
      />
      <input
        className="field mt-2 rounded-full font-mono"
        placeholder={t("tools.testParamsPlaceholder")}
        value={params}
        onChange={(e) => setParams(e.target.value)}
        aria-label={t("tools.testParamsPlaceholder")}
      />
      {error && <p className="mt-2 text-sm text-red-700 dark:text-red-400" data-error>{error}</p>}
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className="pill-outline pill-hover" disabled={none} onClick={() => void testRun()}>
          <PlayIcon size={15} />
          {t("tools.testRun")}
        </button>
        <button type="button" className="pill pill-hover" disabled={none} onClick={() => void save()}>
          <WrenchIcon size={15} />
          {t("tools.saveAsTool")}
        </button>
      </div>
      {result && (
        <div className="mt-3" data-result={result.state}>
          <div className="flex items-center gap-2 text-sm">
            <span>{t("tools.runResult")}</span>
            {result.state === "running" && <Chip>{t("common.running")}</Chip>}
            {result.state === "ok" && <Chip className="accent-solid">{t("common.success")}</Chip>}
            {result.state === "failed" && <Chip className="border-red-400 text-red-700 dark:text-red-400">{t("common.failed")}</Chip>}
          </div>
          <pre className="field mt-2 max-h-64 overflow-auto rounded-2xl font-mono text-xs whitespace-pre-wrap" data-output>
            {result.state === "running" ? "…" : JSON.stringify(result.value, null, 2)}
          </pre>
        </div>
      )}
    </section>
  );
}
