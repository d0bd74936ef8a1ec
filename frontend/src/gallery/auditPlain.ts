// The benchmark's other side: the same records in a plain table built once, filtered on every
// input by hiding the rows that do not match (gallery.html?page=audit-plain&rows=N).
import { auditRows } from "./auditFixtures";
import { filterPaint } from "./filterPaint";

const rows = auditRows(Number(new URLSearchParams(location.search).get("rows") ?? 50));
const esc = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const root = document.getElementById("root")!;
root.innerHTML = `<div style="display:flex;flex-direction:column;height:100%;padding:24px;gap:16px;box-sizing:border-box">
<input class="field" placeholder="filter"><div style="flex:1;min-height:0;overflow:auto"><table style="width:100%;font-size:14px">
<thead><tr><th>time</th><th>actor</th><th>action</th><th>target</th><th>detail</th><th>result</th></tr></thead><tbody></tbody></table></div></div>`;
const body = root.querySelector("tbody")!;
const input = root.querySelector("input")!;
body.innerHTML = rows
  .map(
    (r) =>
      `<tr><td style="white-space:nowrap">${esc(r.ts)}</td><td>${esc(r.actor)}</td><td>${esc(r.action)}</td><td>${esc(r.target)}</td><td style="max-width:16rem;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-family:monospace">${esc(JSON.stringify(r.detail))}</td><td>${r.ok ? "●" : "○"}<button>×</button></td></tr>`,
  )
  .join("");
const keys = rows.map((r) => `${r.actor} ${r.action} ${r.target}`.toLowerCase());
const trs = [...body.children] as HTMLElement[];
input.addEventListener("input", () => {
  const f = input.value.toLowerCase();
  trs.forEach((tr, i) => (tr.hidden = f !== "" && !keys[i].includes(f)));
});
filterPaint(() => input);
