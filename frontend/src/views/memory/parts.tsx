// Pieces shared by the memory and skills views.
import { t } from "../../i18n";
import { BinIcon } from "../../theme/icons";

export function DeleteButton({ label, disabled, onClick }: { label: string; disabled: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className="shrink-0 rounded-full p-1.5 text-neutral-400 hover:bg-neutral-200 hover:text-red-500 disabled:cursor-not-allowed disabled:opacity-40 dark:hover:bg-neutral-800"
    >
      <BinIcon size={16} />
    </button>
  );
}

// The select-all box and, while something is selected, the delete-selected pill.
export function SelectRow({ all, count, busy, onToggleAll, onDeleteSelected }: { all: boolean; count: number; busy: boolean; onToggleAll: () => void; onDeleteSelected: () => void }) {
  return (
    <div className="flex min-h-9 items-center justify-between gap-3 px-1">
      <label className="flex cursor-pointer items-center gap-2 text-sm text-neutral-700 select-none dark:text-neutral-200">
        <input type="checkbox" className="size-4 accent-(--accent)" checked={all} onChange={onToggleAll} />
        {t("common.selectAll")}
      </label>
      {count > 0 && (
        <button
          type="button"
          disabled={busy}
          onClick={onDeleteSelected}
          className="pill-outline pill-hover border-red-300 text-red-700 dark:border-red-800 dark:text-red-400"
        >
          <BinIcon size={14} />
          {`${t("common.deleteSelected")} (${count})`}
        </button>
      )}
    </div>
  );
}

// The selection without the ids a fresh list no longer holds (the same set when nothing went).
export function keepListed(sel: ReadonlySet<string>, list: readonly { id: string }[]): ReadonlySet<string> {
  const listed = new Set(list.map((x) => x.id));
  const kept = [...sel].filter((id) => listed.has(id));
  return kept.length === sel.size ? sel : new Set(kept);
}
