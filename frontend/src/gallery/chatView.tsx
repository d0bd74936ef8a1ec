// The chat view against the backend with a plain session picker above its list, for the chat
// suite: gallery.html?page=chat-view. The page exposes `window.qavChatView` (the view's shared
// state of the moment).
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import ChatView from "../chat/ChatView";
import { useChat, type ChatContextValue } from "../chat/context";
import { startTheme } from "../theme/store";

startTheme();

declare global {
  interface Window {
    qavChatView?: ChatContextValue;
  }
}

function Picker() {
  const chat = useChat();
  useEffect(() => {
    window.qavChatView = chat;
  });
  return (
    <div className="flex flex-wrap gap-3 px-5 pt-2 text-xs" data-picker>
      {chat.sessions.map((s) => (
        <button key={s.id} type="button" data-pick={s.id} data-current={s.id === chat.currentId ? "true" : "false"}
          className={s.id === chat.currentId ? "font-semibold underline" : "text-neutral-500"} onClick={() => chat.selectSession(s.id)}>
          {s.title}{chat.running[s.id] ? " …" : ""}
        </button>
      ))}
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <div className="h-screen">
      <ChatView visible onStats={() => {}} overview={null} sidebarOpen={false} onToggleSidebar={() => {}} slot={<Picker />} />
    </div>
  </StrictMode>,
);
