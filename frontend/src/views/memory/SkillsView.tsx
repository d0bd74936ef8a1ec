// The skills view: the learnt skills, loaded at mount and after the view's own actions; skills
// are added by hand and deleted one by one or as a selection. Failures leave things as they were.
import { useEffect, useState } from "react";
import { api } from "../../api";
import type { ViewProps } from "../../frame/views";
import { t, useLang } from "../../i18n";
import { PlusIcon, StarIcon } from "../../theme/icons";
import { useChangedAnswers } from "../audit/poll";
import { DeleteButton, keepListed, SelectRow } from "./parts";

export interface Skill {
  id: string;
  name: string;
  source: string;
  summary: string;
  ts: string;
}

export default function SkillsView({ onStats }: ViewProps) {
  useLang();
  const [skills, setSkills] = useState<Skill[]>([]);
  const [name, setName] = useState("");
  const [summary, setSummary] = useState("");
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);

  const load = useChangedAnswers(
    () => api.listSkills() as Promise<{ skills?: Skill[] } | null>,
    (a) => {
      const list = a?.skills ?? [];
      setSkills(list);
      setSelected((sel) => keepListed(sel, list));
    },
  );
  useEffect(load, [load]);

  const changed = () => {
    load();
    onStats();
  };
  const canAdd = name.trim() !== "" && summary.trim() !== "";
  const add = () => {
    if (!canAdd) return;
    api.addSkill(name, summary).then(() => {
      setName("");
      setSummary("");
      changed();
    }, () => {});
  };
  const remove = (ids: string[], after?: () => void) => {
    setBusy(true);
    api
      .deleteSkills(ids)
      .then(() => {
        after?.();
        changed();
      }, () => {})
      .finally(() => setBusy(false));
  };

  const allSelected = skills.length > 0 && skills.every((s) => selected.has(s.id));
  const toggle = (id: string) =>
    setSelected((sel) => {
      const next = new Set(sel);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="h-full overflow-y-auto" data-view="skills">
      <div className="mx-auto flex max-w-4xl flex-col gap-4 p-6">
        <div>
          <h1 className="text-lg font-semibold text-neutral-900 dark:text-neutral-50">{t("skills.title")}</h1>
          <p className="mt-1 text-xs text-neutral-600 dark:text-neutral-400">{t("skills.desc")}</p>
        </div>

        <div className="card flex items-end gap-3 py-3">
          <div className="flex min-w-0 flex-1 flex-col gap-2">
            <input
              className="field"
              required
              value={name}
              placeholder={t("skills.namePlaceholder")}
              aria-label={t("skills.namePlaceholder")}
              onChange={(e) => setName(e.target.value)}
            />
            <input
              className="field"
              required
              value={summary}
              placeholder={t("skills.summaryPlaceholder")}
              aria-label={t("skills.summaryPlaceholder")}
              onChange={(e) => setSummary(e.target.value)}
            />
          </div>
          <button type="button" className="pill pill-hover shrink-0" disabled={!canAdd} onClick={add}>
            <PlusIcon size={14} />
            {t("common.add")}
          </button>
        </div>

        {skills.length > 0 && (
          <SelectRow
            all={allSelected}
            count={selected.size}
            busy={busy}
            onToggleAll={() => setSelected(allSelected ? new Set() : new Set(skills.map((s) => s.id)))}
            onDeleteSelected={() => {
              if (selected.size > 0) remove([...selected], () => setSelected(new Set()));
            }}
          />
        )}

        <div className="flex flex-col gap-2" data-testid="skills">
          {skills.map((s) => (
            <div key={s.id} className="card flex items-start gap-3 py-3" data-skill={s.id}>
              <input
                type="checkbox"
                className="mt-1 size-4 accent-(--accent)"
                checked={selected.has(s.id)}
                aria-label={s.name}
                onChange={() => toggle(s.id)}
              />
              <span className="mt-0.5 text-amber-500">
                <StarIcon size={16} />
              </span>
              <div className="min-w-0 flex-1">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="text-sm font-semibold text-neutral-800 dark:text-neutral-100">{s.name}</span>
                  <span className="chip">{s.source}</span>
                </div>
                <div className="mt-0.5 text-sm text-neutral-600 dark:text-neutral-400">{s.summary}</div>
                <div className="mt-0.5 text-xs text-neutral-600 dark:text-neutral-400">{s.ts}</div>
              </div>
              <DeleteButton label={t("common.delete")} disabled={busy} onClick={() => remove([s.id])} />
            </div>
          ))}
          {skills.length === 0 && (
            <div className="card flex items-center gap-3 py-4 text-sm text-neutral-600 dark:text-neutral-400">
              <StarIcon size={20} />
              {t("skills.empty")}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
