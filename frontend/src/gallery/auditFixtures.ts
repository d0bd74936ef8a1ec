// Fixed audit records and diagnostics for the audit view's screenshots and its benchmark.
import type { Diagnostics } from "../views/audit/AuditView";
import type { AuditEntry } from "../views/audit/format";

const ACTORS = ["local-app", "agent", "local-user", "remote:10.0.0.7", "guardian", "plugin:notes"];
const ACTIONS = ["tool.invoke", "app.start", "memory.add", "remote.chat", "tool.register", "session.delete", "config.update", "key.rotate"];
const TARGETS = ["shell", "QAV", "read_file", "session-4f2a", "web_fetch", "config.json", "client_key", "notes.search"];

// `n` records, newest first, the same on every call.
export function auditRows(n: number): AuditEntry[] {
  const out: AuditEntry[] = [];
  for (let i = 0; i < n; i++) {
    const k = n - i;
    const minute = k % 60;
    const hour = 8 + Math.floor(k / 60) % 12;
    out.push({
      id: `a${k}`,
      ts: `2026-03-14 ${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}:${String((k * 7) % 60).padStart(2, "0")}`,
      actor: ACTORS[k % ACTORS.length],
      action: ACTIONS[(k * 3) % ACTIONS.length],
      target: TARGETS[(k * 5) % TARGETS.length],
      detail: { seq: k, args: { path: `/home/user/project/file-${k}.txt`, lines: k % 40 }, note: k % 9 === 0 ? "denied by policy" : "ok" },
      ok: k % 9 !== 0,
    });
  }
  return out;
}

export const FIXTURE_DIAGNOSTICS: Diagnostics = {
  version: "0.9.4",
  platform: "linux x86_64",
  elevated: false,
  uptime_secs: 90061,
  remote: { enabled: true, port: 8787 },
  sessions: { count: 12, messages: 348 },
  tools: { enabled: 31, total: 36 },
  guardian: { armed: true },
  data_dir: "/home/user/.local/share/qav",
  files: [
    { name: "config.json", exists: true, bytes: 1536 },
    { name: "ai_config.json", exists: true, bytes: 1023 },
    { name: "sessions.json", exists: true, bytes: 1048576 },
    { name: "memories.json", exists: true, bytes: 0 },
    { name: "skills.json", exists: false, bytes: 0 },
    { name: "audit.json", exists: true, bytes: 245760 },
  ],
  worst_tools: [
    { id: "t1", name: "web_fetch", recent_rate: 0.4, fail: 3, total: 5, last_err: "timed out" },
    { id: "t2", name: "read_file", recent_rate: 0.75, fail: 1, total: 4, last_err: "no such file" },
  ],
  crashes: [
    { time: "2026-03-14 09:12:03", thread: "agent-turn", msg: "index out of range", loc: "src/agent/loop.cpp:412" },
    { time: "2026-03-13 22:40:51", thread: "main", msg: "bad optional access", loc: "" },
  ],
};
