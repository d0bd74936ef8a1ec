// The eight views of the rail. Each view lives in its own file and default-exports its
// component; the frame finds them by path, so a view not built yet is drawn as an empty card.
import type { ComponentType } from "react";

export type ViewKey = "chat" | "tools" | "memory" | "skills" | "audit" | "remote" | "ai" | "theme";

export const VIEW_KEYS: readonly ViewKey[] = ["chat", "tools", "memory", "skills", "audit", "remote", "ai", "theme"];

// The last answer of `get_overview`, or null before the first one.
export type Overview = Record<string, unknown> | null;

// What the frame hands every view; each view reads only what it needs.
export interface ViewProps {
  visible: boolean;
  onStats: () => void;
  overview: Overview;
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
}

const VIEW_FILES: Record<ViewKey, string> = {
  chat: "../chat/ChatView.tsx",
  tools: "../views/tools/ToolsView.tsx",
  memory: "../views/memory/MemoryView.tsx",
  skills: "../views/memory/SkillsView.tsx",
  audit: "../views/audit/AuditView.tsx",
  remote: "../views/remote/RemoteView.tsx",
  ai: "../views/ai/AiView.tsx",
  theme: "../theme/ThemeView.tsx",
};

const modules = import.meta.glob<{ default?: ComponentType<ViewProps> }>(
  ["../chat/ChatView.tsx", "../views/*/*View.tsx", "../theme/ThemeView.tsx"],
  { eager: true },
);

export function viewComponent(key: ViewKey): ComponentType<ViewProps> | null {
  return modules[VIEW_FILES[key]]?.default ?? null;
}
