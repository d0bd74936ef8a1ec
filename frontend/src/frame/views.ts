// The eight views of the rail. Each view lives in its own file and default-exports its
// component; the frame finds them by path, so a view not built yet is drawn as an empty card.
// The chat view comes with the entry script; every other view is a chunk of its own, fetched
// right after the first paint (or at once when it is opened first) and mounted when it arrives,
// so its first loads, subscriptions and polls still start with the window.
import { createElement, useEffect, useState, type ComponentType } from "react";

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

type ViewModule = { default?: ComponentType<ViewProps> };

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

const eager = import.meta.glob<ViewModule>("../chat/ChatView.tsx", { eager: true });
const lazy = import.meta.glob<ViewModule>(["../views/*/*View.tsx", "../theme/ThemeView.tsx"]);

/** Runs `f` once the frame now being drawn has been painted. */
function afterPaint(f: () => void) {
  if (typeof requestAnimationFrame !== "function") return void setTimeout(f, 0);
  requestAnimationFrame(() => setTimeout(f, 0));
}

const loaded = new Map<string, ComponentType<ViewProps> | null>();
const loading = new Map<string, Promise<ComponentType<ViewProps> | null>>();

function load(file: string): Promise<ComponentType<ViewProps> | null> {
  let p = loading.get(file);
  if (!p) {
    p = lazy[file]!().then(
      (m) => {
        loaded.set(file, m.default ?? null);
        return m.default ?? null;
      },
      () => {
        // A chunk that failed to arrive is asked for again the next time the view mounts or opens.
        loading.delete(file);
        return null;
      },
    );
    loading.set(file, p);
  }
  return p;
}

// The shell mounted at start: nothing of its own, the view once its chunk has arrived.
function lazyView(file: string): ComponentType<ViewProps> {
  function LazyView(props: ViewProps) {
    const [view, setView] = useState(() => loaded.get(file));
    const { visible } = props;
    useEffect(() => {
      if (view !== undefined) return;
      let live = true;
      const fetch = () => void load(file).then((v) => live && loaded.has(file) && setView(() => v));
      if (visible) fetch();
      else afterPaint(fetch);
      return () => {
        live = false;
      };
    }, [view, visible]);
    return view ? createElement(view, props) : null;
  }
  return LazyView;
}

const shells = new Map<string, ComponentType<ViewProps>>();

export function viewComponent(key: ViewKey): ComponentType<ViewProps> | null {
  const file = VIEW_FILES[key];
  const ready = eager[file]?.default;
  if (ready) return ready;
  if (!lazy[file]) return null;
  let shell = shells.get(file);
  if (!shell) shells.set(file, (shell = lazyView(file)));
  return shell;
}
