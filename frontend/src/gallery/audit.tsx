// The audit view on fixed data, for its screenshots and its benchmark:
// gallery.html?page=audit&rows=N (default 50). window.__filterPaint(text) types `text` into the
// filter and answers the milliseconds to the next paint.
import { createRoot } from "react-dom/client";
import { setTransport, type Transport } from "../api";
import { startTheme } from "../theme/store";
import AuditView from "../views/audit/AuditView";
import { FIXTURE_DIAGNOSTICS, auditRows } from "./auditFixtures";
import { filterPaint } from "./filterPaint";

const rows = auditRows(Number(new URLSearchParams(location.search).get("rows") ?? 50));
const answers: Record<string, unknown> = {
  list_audit: { entries: rows },
  get_diagnostics: FIXTURE_DIAGNOSTICS,
};
setTransport({
  invoke: async (cmd: string) => {
    if (cmd in answers) return answers[cmd];
    throw `not in the fixture: ${cmd}`;
  },
  listen: async () => () => {},
  version: async () => "0.9.4",
  convertFileSrc: (p: string) => p,
  window: {} as Transport["window"],
});

startTheme();
createRoot(document.getElementById("root")!).render(
  <AuditView visible onStats={() => {}} overview={null} sidebarOpen onToggleSidebar={() => {}} />,
);
filterPaint(() => document.querySelector<HTMLInputElement>("[data-view=audit] input.field"));
