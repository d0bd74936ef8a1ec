// The registered tools: kind, creator and success chips, the enable switch (or the desktop switch
// of a tool that the settings turned off) and delete for everything but built-in tools.
import { memo, useMemo, useState } from "react";

import { api, errorText } from "../../api";
import { t } from "../../i18n";
import { WrenchIcon } from "../../theme/icons";
import { Switch } from "../../theme/Switch";
import { DESKTOP_KEYS, DESKTOP_SWITCH, isGated, kindChip, kindOf, shownOn, successChip, type Tool, type ToolStat } from "./model";
import { ErrorLine } from "../form/kit";
import { CardHead, Chip, IconButton } from "./parts";

interface Actions {
  reload: () => Promise<void>;
  refreshOverview: () => void;
  // Why the last switch or removal was refused ("" when it was not).
  refused: (text: string) => void;
}

// A refused change leaves the row as stored, and the card says why.
async function toggle(tool: Tool, { reload, refreshOverview, refused }: Actions): Promise<void> {
  refused("");
  try {
    const desktop = DESKTOP_SWITCH[tool.name];
    if (isGated(tool) && desktop) {
      // Only this tool's own desktop switch goes on; the other four stay as stored.
      const now = ((await api.getDesktopTools()) ?? {}) as Record<string, unknown>;
      const next = Object.fromEntries(DESKTOP_KEYS.map((k) => [k, now[k] === true]));
      next[desktop] = true;
      await api.setDesktopTools(...DESKTOP_KEYS.map((k) => next[k]));
      await reload();
      return;
    }
    await api.setToolEnabled(tool.id, !(tool.enabled !== false));
    await reload();
    refreshOverview();
  } catch (e) {
    refused(errorText(e));
  }
}

async function remove(tool: Tool, { reload, refreshOverview, refused }: Actions): Promise<void> {
  refused("");
  try {
    await api.removeTool(tool.id);
    await reload();
    refreshOverview();
  } catch (e) {
    refused(errorText(e));
  }
}

// The bin icon drawn by a mask: a list of a thousand rows makes a thousand fewer SVG trees.
const BIN_PATH = "M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3";
const BIN_URL = `url("data:image/svg+xml,${encodeURIComponent(
  `<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='black' stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'><path d='${BIN_PATH}'/></svg>`,
)}") center / contain no-repeat`;
const BIN_MASK = { display: "inline-block", backgroundColor: "currentColor", mask: BIN_URL, WebkitMask: BIN_URL };

const ToolRow = memo(function ToolRow({ tool, stat, actions }: { tool: Tool; stat: ToolStat | undefined; lang: string; actions: Actions }) {
  const on = shownOn(tool);
  const gated = isGated(tool);
  const kind = kindChip(tool);
  const success = successChip(stat);
  const title = gated ? t("tools.gatedTip") : on ? t("tools.enabledTitle") : t("tools.pausedTitle");
  return (
    // Rows out of sight are laid out only when scrolled to: long lists stay quick to reload.
    <div
      className={`grid grid-cols-[1fr_4rem_4rem] items-center gap-3 py-2 [contain-intrinsic-size:auto_3.5rem] [content-visibility:auto] ${on ? "" : "opacity-45"}`}
      data-tool={tool.name}
    >
      <div className="min-w-0">
        <div className="flex flex-wrap items-center gap-1.5">
          <span className="font-semibold">{tool.name}</span>
          <Chip className={kind.className}>{kind.text}</Chip>
          {tool.created_by !== undefined && tool.created_by !== "" && <Chip>{tool.created_by}</Chip>}
          {gated && (
            <Chip className="border-amber-400 text-amber-600 dark:text-amber-400" title={t("tools.gatedTip")}>
              {t("tools.gated")}
            </Chip>
          )}
          {success && (
            <Chip className={success.className} title={success.title}>
              {success.text}
            </Chip>
          )}
        </div>
        <div className="mt-0.5 truncate text-xs text-neutral-600 dark:text-neutral-400">{tool.description || t("tools.noDesc")}</div>
      </div>
      <div className="flex justify-center">
        <Switch size="sm" on={on} title={title} label={tool.name} onChange={() => void toggle(tool, actions)} />
      </div>
      <div className="flex justify-center">
        {kindOf(tool) !== "builtin" && (
          <IconButton title={t("common.delete")} onClick={() => void remove(tool, actions)}>
            <span className="size-4" style={BIN_MASK} aria-hidden="true" />
          </IconButton>
        )}
      </div>
    </div>
  );
});

export function RegisteredCard({ tools, stats, lang, reload, refreshOverview }: { tools: Tool[]; stats: Map<string, ToolStat>; lang: string } & Omit<Actions, "refused">) {
  const [error, setError] = useState("");
  const actions = useMemo<Actions>(() => ({ reload, refreshOverview, refused: setError }), [reload, refreshOverview]);
  return (
    <section className="card" data-card="registered">
      <CardHead icon={<WrenchIcon />} title={t("tools.registeredTitle")} />
      <ErrorLine text={error} testId="registered-error" />
      {tools.length === 0 ? (
        <p className="mt-3 text-sm text-neutral-600 dark:text-neutral-400">{t("tools.empty")}</p>
      ) : (
        <div className="mt-3 divide-y divide-neutral-200 dark:divide-neutral-800">
          <div className="grid grid-cols-[1fr_4rem_4rem] gap-3 pb-2 text-xs text-neutral-600 dark:text-neutral-400">
            <span>{t("tools.colName")}</span>
            <span className="text-center">{t("tools.colEnabled")}</span>
            <span className="text-center">{t("tools.colActions")}</span>
          </div>
          {tools.map((tool) => (
            <ToolRow key={tool.id} tool={tool} stat={stats.get(tool.id)} lang={lang} actions={actions} />
          ))}
        </div>
      )}
    </section>
  );
}
