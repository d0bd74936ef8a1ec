// The navigation rail: the eight views, new chat, the chat sidebar and multi-select buttons,
// and at the bottom light/dark, language and about.
import type { ReactNode } from "react";

import { getLang, t, toggleLang, useLang } from "../i18n";
import {
  AiIcon,
  AuditIcon,
  ChatIcon,
  InfoIcon,
  MemoryIcon,
  MoonIcon,
  MultiIcon,
  NewChatIcon,
  PaletteIcon,
  RemoteIcon,
  SidebarIcon,
  SkillsIcon,
  SunIcon,
  ToolsIcon,
  type IconProps,
} from "../theme/icons";
import { toggleMode, useTheme } from "../theme/store";
import { NEW_SESSION_EVENT, TOGGLE_MULTI_EVENT } from "./dash";
import type { ViewKey } from "./views";

export const VIEW_ICONS: Record<ViewKey, (p: IconProps) => ReactNode> = {
  chat: ChatIcon,
  tools: ToolsIcon,
  memory: MemoryIcon,
  skills: SkillsIcon,
  audit: AuditIcon,
  remote: RemoteIcon,
  ai: AiIcon,
  theme: PaletteIcon,
};

function RailButton({ label, name = label, active, onClick, children, testId }: { label: string; name?: string; active?: boolean; onClick: () => void; children: ReactNode; testId?: string }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={name}
      aria-current={active ? "page" : undefined}
      data-testid={testId}
      onClick={onClick}
      className={`flex h-8 w-8 shrink-0 items-center justify-center rounded-full transition-colors ${
        active
          ? "accent-solid"
          : "text-neutral-500 hover:bg-neutral-200 hover:text-neutral-900 dark:text-neutral-400 dark:hover:bg-neutral-800 dark:hover:text-white"
      }`}
    >
      {children}
    </button>
  );
}

export interface RailProps {
  view: ViewKey;
  onView: (key: ViewKey) => void;
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  onAbout: () => void;
}

export function Rail({ view, onView, sidebarOpen, onToggleSidebar, onAbout }: RailProps) {
  useLang();
  const { dark } = useTheme();
  const zh = getLang() === "zh";
  const viewButton = (key: ViewKey) => {
    const Glyph = VIEW_ICONS[key];
    return (
      <RailButton key={key} label={t(`nav.${key}`)} active={view === key} onClick={() => onView(key)} testId={`rail-${key}`}>
        <Glyph />
      </RailButton>
    );
  };
  return (
    <nav data-testid="rail" className="flex w-12 shrink-0 flex-col items-center gap-1 overflow-y-auto py-2 [scrollbar-width:none]">
      {viewButton("chat")}
      <RailButton
        label={t("chat.newChat")}
        testId="rail-new-chat"
        onClick={() => {
          onView("chat");
          window.dispatchEvent(new Event(NEW_SESSION_EVENT));
        }}
      >
        <NewChatIcon />
      </RailButton>
      {view === "chat" && (
        <RailButton label={t("chat.collapseSidebar")} testId="rail-sidebar" onClick={onToggleSidebar}>
          <span className={`flex transition-transform duration-200 ${sidebarOpen ? "" : "rotate-180"}`}>
            <SidebarIcon />
          </span>
        </RailButton>
      )}
      {view === "chat" && sidebarOpen && (
        <RailButton label={t("chat.multi")} testId="rail-multi" onClick={() => window.dispatchEvent(new Event(TOGGLE_MULTI_EVENT))}>
          <MultiIcon />
        </RailButton>
      )}
      <div className="my-1 h-px w-6 bg-neutral-200 dark:bg-neutral-800" />
      {(["tools", "memory", "skills", "audit", "remote", "ai", "theme"] as const).map(viewButton)}
      <div className="flex-1" />
      <RailButton label={t(dark ? "app.switchLight" : "app.switchDark")} testId="rail-mode" onClick={toggleMode}>
        {dark ? <SunIcon /> : <MoonIcon />}
      </RailButton>
      {/* The language button's texts are the same in both languages; its spoken name starts with
          what it shows, so that the visible label can be said to reach it. */}
      <RailButton label={zh ? "切换到 English" : "Switch to 中文"} name={zh ? "EN, 切换到 English" : "中, Switch to 中文"} testId="rail-lang" onClick={toggleLang}>
        <span className="text-xs font-semibold">{zh ? "EN" : "中"}</span>
      </RailButton>
      <RailButton label={t("app.about")} testId="rail-about" onClick={onAbout}>
        <InfoIcon />
      </RailButton>
    </nav>
  );
}
