// The AI settings view: the overview with the autopilot switch, the providers with their dialog,
// the model parameters, the agent's behaviour cards and what the agent can do on its own.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorText } from "../../api";
import type { ViewProps } from "../../frame/views";
import { t, useLang } from "../../i18n";
import { Switch } from "../../theme/Switch";
import { useBackdropClose, useDialogFocus } from "../../theme/dialog";
import { BinIcon, CheckIcon, CloseIcon, SettingsIcon, EditIcon, PlusIcon } from "../../theme/icons";
import { Card, ErrorLine, Pill, Saved, useDebounce, useStoredValue, useTick, type LoadState } from "../form/kit";
import { bareBase, clamp, contextLabel } from "../form/rules";
import { BehaviourCards } from "./BehaviourCards";
import {
  EMPTY_FORM,
  PRESETS,
  PROTOCOLS,
  entryId,
  entryLength,
  protocolLabel,
  protocolOf,
  readModelAnswer,
  switchProtocol,
  type ModelEntry,
  type ProviderForm,
} from "./providers";

interface Provider {
  id: string;
  name: string;
  protocol: string;
  base_url: string;
  api_key: string;
  model: string;
  active: boolean;
}

const num = (v: unknown) => (typeof v === "number" ? v : 0);

function OverviewCard({ overview, running, onAutopilot, onAdd }: { overview: Record<string, unknown>; running: boolean; onAutopilot: () => void; onAdd: () => void }) {
  const remote = (overview.remote ?? {}) as { enabled?: boolean; addr?: string };
  const figures: [string, string][] = [
    ["tool_count", "ai.statTools"],
    ["memory_count", "ai.statMemory"],
    ["skill_count", "ai.statSkills"],
    ["goal_count", "ai.statGoals"],
    ["todo_count", "ai.statTodos"],
    ["audit_count", "ai.statAudit"],
  ];
  return (
    <section className="card" data-testid="ai-overview">
      <h2 className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{t("ai.statsTitle")}</h2>
      <div className="mt-3 grid grid-cols-3 gap-3 lg:grid-cols-6">
        {figures.map(([key, label]) => (
          <div key={key}>
            <div className="text-2xl font-semibold text-neutral-900 dark:text-neutral-50">{num(overview[key])}</div>
            <div className="text-xs text-neutral-600 dark:text-neutral-400">{t(label)}</div>
          </div>
        ))}
      </div>
      <div className="mt-4 flex flex-wrap items-center gap-2">
        <span className="chip">{overview.ai_configured === true ? t("ai.aiActive") : t("ai.aiInactive")}</span>
        <span className={`chip ${remote.enabled === true ? "text-emerald-700 dark:text-emerald-400" : ""}`}>
          {remote.enabled === true ? t("ai.remoteOn") + (remote.addr ?? "") : t("ai.remoteOff")}
        </span>
        <div className="ml-auto flex items-center gap-2">
          <button type="button" className="pill px-3 py-1" onClick={onAdd}>
            {"+ " + t("ai.addProvider")}
          </button>
          <Switch size="sm" on={running} onChange={onAutopilot} title={running ? t("ai.autoOnTip") : t("ai.autoOffTip")} label="autopilot" />
        </div>
      </div>
    </section>
  );
}

// `error`: why the provider's last switch or removal was refused (the card shows the stored state).
function ProviderCard({ p, error, onSwitch, onEdit, onDelete }: { p: Provider; error: string; onSwitch: (v: boolean) => void; onEdit: () => void; onDelete: () => void }) {
  return (
    <div className={`card flex items-center gap-3 ${p.active ? "border-neutral-500! dark:border-neutral-400!" : ""}`} data-provider={p.id}>
      <Switch on={p.active} onChange={onSwitch} title={p.active ? t("ai.pauseTip") : t("ai.playTip")} label={p.name} />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate font-semibold text-neutral-900 dark:text-neutral-50">{p.name}</span>
          <span className="chip">{protocolLabel(p.protocol)}</span>
          {p.active && <span className="chip text-emerald-700 dark:text-emerald-400">{t("ai.inUse")}</span>}
          {p.api_key === "" && <span className="chip text-amber-700 dark:text-amber-400">{t("ai.missingKey")}</span>}
        </div>
        <div className="mt-1 truncate font-mono text-xs text-neutral-600 dark:text-neutral-400">
          {p.model} · {p.base_url}
        </div>
        <ErrorLine text={error} testId="provider-error" />
      </div>
      <button type="button" className="icon-btn" title={t("common.edit")} aria-label={t("common.edit")} onClick={onEdit}>
        <EditIcon size={16} />
      </button>
      <button type="button" className="icon-btn" title={t("common.delete")} aria-label={t("common.delete")} onClick={onDelete}>
        <BinIcon size={16} />
      </button>
    </div>
  );
}

// The fetched models: one button per entry, the current model stronger, the context length right.
// Lists of thousands are common (aggregators), so only the rows in view and a margin are drawn.
const ROW = 24;
const BOX = 160;
const MARGIN = 8;

export function ModelList({ models, current, onPick }: { models: ModelEntry[]; current: string; onPick: (id: string) => void }) {
  const [top, setTop] = useState(0);
  const first = Math.max(0, Math.floor(top / ROW) - MARGIN);
  const last = Math.min(models.length, Math.ceil((top + BOX) / ROW) + MARGIN);
  return (
    <div
      className="mt-2 max-h-40 overflow-y-auto rounded-xl border border-neutral-200 dark:border-neutral-800"
      data-testid="model-list"
      data-count={models.length}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
    >
      <div className="relative" style={{ height: models.length * ROW }}>
        {models.slice(first, last).map((e, k) => {
          const i = first + k;
          const id = entryId(e);
          const len = entryLength(e);
          return (
            <button
              type="button"
              key={i}
              onClick={() => onPick(id)}
              style={{ top: i * ROW, height: ROW }}
              className={`absolute inset-x-1 flex items-center justify-between gap-2 rounded-lg px-2 text-left text-xs hover:bg-neutral-100 dark:hover:bg-neutral-800 ${
                id === current ? "font-semibold text-neutral-900 dark:text-neutral-50" : "text-neutral-600 dark:text-neutral-400"
              }`}
            >
              <span className="truncate font-mono">{id}</span>
              {typeof len === "number" && <span className="shrink-0 text-neutral-600 dark:text-neutral-400">{" · " + contextLabel(len) + " ctx"}</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

function Field({ label, aside, children }: { label: string; aside?: React.ReactNode; children: React.ReactNode }) {
  return (
    <div>
      <div className="mb-1 flex items-center justify-between text-xs font-medium text-neutral-600 dark:text-neutral-300">
        <span>{label}</span>
        {aside}
      </div>
      {children}
    </div>
  );
}

// One opening of the dialog. It owns its form: what a fetch or a save answers after the dialog
// was put away reaches only this opening's state, which is gone then, never the form of the
// opening shown now (another provider's, whose key would go to the answered address).
// `onClose` discards the form (backdrop, close button); Escape only puts the dialog away
// (`onDismiss`), so a key pasted a moment before is still there when it opens again.
function ProviderDialog({
  initial,
  onClose,
  onDismiss,
  onSaved,
}: {
  initial: ProviderForm;
  onClose: (form: ProviderForm) => void;
  onDismiss: (form: ProviderForm) => void;
  onSaved: (form: ProviderForm, shown: boolean) => void;
}) {
  const [form, setForm] = useState(initial);
  const [error, setError] = useState("");
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box, () => onDismiss(form));
  // A text selection dragged out of a field onto the backdrop must not throw away what was typed.
  const backdrop = useBackdropClose(() => onClose(form));
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => void (shown.current = false);
  }, []);
  const [models, setModels] = useState<ModelEntry[] | null>(null);
  const [fetching, setFetching] = useState(false);
  const [fetchError, setFetchError] = useState("");
  const [note, setNote] = useState("");
  const editing = form.id !== null;
  const proto = protocolOf(form.protocol);
  // A fetch error speaks of the address it was fetched from: it goes when the address changes.
  useEffect(() => setFetchError(""), [form.base_url]);
  const clearFetch = () => {
    setModels(null);
    setFetchError("");
    setNote("");
  };

  const fetchModels = async () => {
    if (fetching) return;
    setFetching(true);
    setFetchError("");
    setNote("");
    try {
      const { models: list, base } = readModelAnswer(await api.listProviderModels(form.protocol, form.base_url, form.api_key));
      setModels(list);
      if (base !== null && base !== bareBase(form.base_url)) {
        setForm((f) => ({ ...f, base_url: base }));
        setNote(t("ai.baseAutoFixed", { base }));
      }
    } catch (e) {
      setModels(null);
      setFetchError(errorText(e));
    } finally {
      setFetching(false);
    }
  };

  const submit = async () => {
    setError("");
    try {
      if (editing) await api.updateProvider(form.id, form.name, form.protocol, form.base_url, form.api_key, form.model);
      else await api.addProvider(form.name, form.protocol, form.base_url, form.api_key, form.model);
      onSaved(form, shown.current);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"
      {...backdrop}
      data-testid="provider-dialog"
    >
      <div ref={box} tabIndex={-1} className="card max-h-[85vh] w-full max-w-xl overflow-y-auto" role="dialog" aria-modal="true"
        aria-label={editing ? t("ai.editProvider") : t("ai.addProvider")}>
        <div className="flex items-center justify-between">
          <h2 className="text-base font-semibold text-neutral-900 dark:text-neutral-50">{editing ? t("ai.editProvider") : t("ai.addProvider")}</h2>
          <button type="button" className="icon-btn" onClick={() => onClose(form)} title={editing ? t("ai.cancelEdit") : t("common.close")} aria-label={editing ? t("ai.cancelEdit") : t("common.close")}>
            <CloseIcon size={16} />
          </button>
        </div>
        <div className="mt-4 text-xs font-medium text-neutral-600 dark:text-neutral-300">{t("ai.preset")}</div>
        <div className="mt-2 flex flex-wrap gap-2">
          {PRESETS.map((p) => (
            <Pill
              key={p.name}
              small
              on={form.model === p.model && form.base_url === p.base}
              onClick={() => {
                setForm({ ...form, name: p.name, protocol: p.protocol, base_url: p.base, model: p.model });
                clearFetch();
                setError("");
              }}
            >
              {p.name}
            </Pill>
          ))}
        </div>
        <div className="mt-4 text-xs font-medium text-neutral-600 dark:text-neutral-300">{t("ai.protocol")}</div>
        <div className="mt-2 flex gap-2">
          {PROTOCOLS.map((p) => (
            <Pill key={p.value} on={form.protocol === p.value} onClick={() => setForm(switchProtocol(form, p.value))}>
              {p.label}
            </Pill>
          ))}
        </div>
        <div className="mt-4 flex flex-col gap-3">
          <Field label={t("ai.nameLabel")}>
            <input className="field w-full" aria-label={t("ai.nameLabel")} value={form.name} placeholder={t("ai.nameExample") + protocolLabel(form.protocol)}
              onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </Field>
          <Field label="Base URL">
            <input className="field w-full font-mono" aria-label="Base URL" value={form.base_url} placeholder={proto?.base ?? ""}
              onChange={(e) => setForm({ ...form, base_url: e.target.value })} />
          </Field>
          <Field label="API Key">
            <input className="field w-full font-mono" aria-label="API Key" type="password" autoComplete="off" value={form.api_key}
              placeholder={form.protocol === "openai" ? "sk-…" : t("ai.keyPlaceholder")}
              onChange={(e) => setForm({ ...form, api_key: e.target.value })} />
          </Field>
          <div>
            <Field
              label={t("ai.model")}
              aside={
                // Not disabled while fetching: the focus would fall out of the dialog, and Escape with it.
                <button type="button" className="pill-outline pill-hover px-2.5 py-0.5 text-xs" title={t("ai.fetchModelsTip")}
                  disabled={!fetching && form.base_url.trim() === ""} aria-disabled={fetching || undefined} onClick={() => void fetchModels()}>
                  {fetching ? t("ai.fetchingModels") : t("ai.fetchModels")}
                </button>
              }
            >
              <input className="field w-full font-mono" aria-label={t("ai.model")} value={form.model} placeholder={proto?.model ?? ""}
                onChange={(e) => setForm({ ...form, model: e.target.value })} />
            </Field>
            {fetchError ? (
              <p className="mt-1 text-xs text-red-700 dark:text-red-400" data-testid="fetch-error">{fetchError}</p>
            ) : note ? (
              <p className="mt-1 text-xs text-emerald-700 dark:text-emerald-400" data-testid="fetch-note">{note}</p>
            ) : null}
            {models && models.length > 0 && <ModelList models={models} current={form.model} onPick={(id) => setForm({ ...form, model: id })} />}
            {models && models.length === 0 && <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("ai.noModels")}</p>}
          </div>
        </div>
        {error && <p className="mt-3 text-sm text-red-700 dark:text-red-400" data-testid="form-error">{error}</p>}
        <div className="mt-4 flex justify-end">
          <button type="button" className="pill" onClick={() => void submit()}>
            {editing ? <CheckIcon size={16} /> : <PlusIcon size={16} />}
            {editing ? t("ai.saveChanges") : t("common.add")}
          </button>
        </div>
      </div>
    </div>
  );
}

const EFFORTS: [string, string][] = [
  ["", "ai.thinkDefault"],
  ["low", "ai.thinkLow"],
  ["medium", "ai.thinkMedium"],
  ["high", "ai.thinkHigh"],
];

interface Params {
  temperature: number | null;
  effort: string;
}

// One save rule: each change replaces the state and drops a pending save; a slider move saves
// 300 ms after the last move, every other change at once, always with the whole state.
function ParamsCard() {
  const stored = useStoredValue<Params>({ temperature: null, effort: "" });
  const { shown: params, setShown: setParams, take } = stored;
  const [load, setLoad] = useState<LoadState>("loading");
  const [tick, flash] = useTick();
  const pending = useDebounce();
  const fetchParams = useCallback(() => {
    setLoad("loading");
    api
      .getAiParams()
      .then((a: { temperature?: number | null; reasoning_effort?: string }) => {
        take({ temperature: typeof a?.temperature === "number" ? a.temperature : null, effort: a?.reasoning_effort ?? "" });
        setLoad("ok");
      })
      .catch(() => setLoad("failed"));
  }, [take]);
  useEffect(fetchParams, [fetchParams]);

  // A refusal puts the stored parameters back and says why.
  const save = (p: Params) => {
    void stored.save(p, (n) => api.setAiParams(n.temperature, n.effort), false).then((ok) => ok && flash());
  };
  const change = (p: Params, later = false) => {
    setParams(p);
    pending.cancel();
    if (later) pending.schedule(() => save(p));
    else save(p);
  };
  const temp = params.temperature;
  return (
    <Card title={t("ai.paramsTitle")} aside={<Saved on={tick} />} load={load} onRetry={fetchParams} testId="ai-params" error={stored.error}>
      <div className="text-xs font-medium text-neutral-600 dark:text-neutral-300">{t("ai.reasoningLabel")}</div>
      <div className="mt-2 flex flex-wrap gap-2">
        {EFFORTS.map(([value, label]) => (
          <Pill key={value || "default"} on={params.effort === value} onClick={() => change({ ...params, effort: value })}>
            {t(label)}
          </Pill>
        ))}
      </div>
      <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("ai.reasoningHint")}</p>
      <div className="mt-4 flex items-center justify-between">
        <span className="text-xs font-medium text-neutral-600 dark:text-neutral-300">{t("ai.temperatureLabel")}</span>
        <div className="flex gap-1">
          <Pill small on={temp === null} onClick={() => temp !== null && change({ ...params, temperature: null })}>
            {t("ai.thinkDefault")}
          </Pill>
          <Pill small on={temp !== null} onClick={() => change({ ...params, temperature: temp === null ? 0.7 : clamp(temp, 0, 2) })}>
            {t("ai.tempCustom")}
          </Pill>
        </div>
      </div>
      {temp !== null ? (
        <div className="mt-2 flex items-center gap-3">
          <input type="range" min={0} max={2} step={0.1} value={temp} aria-label={t("ai.temperatureLabel")}
            className="w-full cursor-pointer accent-(--accent)"
            onChange={(e) => change({ ...params, temperature: Number(e.target.value) }, true)} />
          <span className="w-8 text-right font-mono text-sm">{temp.toFixed(1)}</span>
        </div>
      ) : (
        <p className="mt-2 text-xs text-neutral-600 dark:text-neutral-400">{t("ai.temperatureDefaultHint")}</p>
      )}
    </Card>
  );
}

function AutonomyCard() {
  return (
    <section className="card">
      <h2 className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{t("ai.autonomyTitle")}</h2>
      <ul className="mt-3 list-disc space-y-1 pl-5 text-xs text-neutral-600 dark:text-neutral-300">
        {["ai.capTools", "ai.capPlan", "ai.capScript", "ai.capSkill", "ai.capInvoke"].map((k) => (
          <li key={k}>{t(k)}</li>
        ))}
      </ul>
      <p className="mt-3 text-xs text-neutral-600 dark:text-neutral-400">
        {t("ai.memoryNote1")}
        <strong>{t("ai.memoryNote2")}</strong>
        {t("ai.memoryNote3")}
      </p>
    </section>
  );
}

export default function AiView({ overview, onStats }: ViewProps) {
  useLang();
  const [providers, setProviders] = useState<Provider[]>([]);
  const [running, setRunning] = useState(false);
  // The dialog's opening shown now, if any; each opening has its own key and form.
  const [opening, setOpening] = useState<{ key: number; form: ProviderForm } | null>(null);
  const openings = useRef(0);
  // The refusal of a provider's last switch or removal, by the provider's id.
  const [refused, setRefused] = useState<{ id: string; text: string } | null>(null);
  // Forms put away with Escape, by the provider they edit ("" for a new one).
  const drafts = useRef(new Map<string, ProviderForm>());

  const reload = useCallback(() => {
    api
      .listProviders()
      .then((a: { providers?: Provider[] }) => setProviders(Array.isArray(a?.providers) ? a.providers : []))
      .catch(() => {});
  }, []);
  useEffect(reload, [reload]);
  useEffect(() => {
    if (overview) setRunning(overview.autopilot_running === true);
  }, [overview]);

  const changed = () => {
    reload();
    onStats();
  };
  const open = (f: ProviderForm) => {
    openings.current += 1;
    setOpening({ key: openings.current, form: drafts.current.get(f.id ?? "") ?? f });
  };
  const close = (f: ProviderForm) => {
    drafts.current.delete(f.id ?? "");
    setOpening(null);
  };
  const dismiss = (f: ProviderForm) => {
    drafts.current.set(f.id ?? "", f);
    setOpening(null);
  };

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-4 p-6" data-view="ai">
      <div>
        <h1 className="text-xl font-semibold text-neutral-900 dark:text-neutral-50">{t("ai.title")}</h1>
        <p className="mt-1 text-sm text-neutral-600 dark:text-neutral-400">{t("ai.subtitle")}</p>
      </div>
      {overview && (
        <OverviewCard
          overview={overview}
          running={running}
          onAdd={() => open(EMPTY_FORM)}
          onAutopilot={() => {
            api
              .toggleAutopilot()
              .then((a: { running?: boolean }) => {
                setRunning(a?.running === true);
                onStats();
              })
              .catch(() => {});
          }}
        />
      )}
      <div className="flex flex-col gap-3" data-testid="providers">
        {providers.length === 0 ? (
          <section className="card flex items-center gap-3 text-sm text-neutral-600 dark:text-neutral-400">
            <SettingsIcon size={18} />
            {t("ai.emptyProviders")}
          </section>
        ) : (
          providers.map((p) => (
            <ProviderCard
              key={p.id}
              p={p}
              error={refused?.id === p.id ? refused.text : ""}
              onSwitch={(v) => {
                setRefused(null);
                void api.setProviderActive(p.id, v).then(changed, (e: unknown) => setRefused({ id: p.id, text: errorText(e) }));
              }}
              onDelete={() => {
                setRefused(null);
                void api.removeProvider(p.id).then(() => {
                  drafts.current.delete(p.id);
                  changed();
                }, (e: unknown) => setRefused({ id: p.id, text: errorText(e) }));
              }}
              onEdit={() => open({ id: p.id, name: p.name, protocol: p.protocol, base_url: p.base_url, api_key: p.api_key, model: p.model })}
            />
          ))
        )}
      </div>
      <ParamsCard />
      <BehaviourCards />
      <AutonomyCard />
      {opening && (
        <ProviderDialog
          key={opening.key}
          initial={opening.form}
          onClose={close}
          onDismiss={dismiss}
          onSaved={(f, shown) => {
            // A save answered after its dialog was put away closes nothing shown now; the draft
            // it left is the form just stored, unless it was typed on after the save.
            if (shown) close(f);
            else if (drafts.current.get(f.id ?? "") === f) drafts.current.delete(f.id ?? "");
            changed();
          }}
        />
      )}
    </div>
  );
}
