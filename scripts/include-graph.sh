#!/usr/bin/env bash
# Prints the include arrows between the parts of src/ (with how many includes make each arrow)
# and fails when an include goes against the layer table of ARCHITECTURE.md:
#  - every file of src/ belongs to a row of the table (the longest folder or file that names it),
#    and every folder or file the table names exists;
#  - a file includes only files of its own row and of the rows its row may include;
#  - no cycle runs between parts (within a row that holds several, too).
# A part is a folder the table names as a whole, or a folder's files that the table puts in a
# row of their own (shown as "<folder>.<row's name>", e.g. "ai.records").
# Usage: scripts/include-graph.sh [--quiet] [--root DIR]   (DIR holds ARCHITECTURE.md and src/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
args=()
while (($#)); do
  case "$1" in
    --root) root=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
cd "$root"
exec python3 - "${args[@]}" <<'PY'
import os, re, sys
from collections import defaultdict

QUIET = "--quiet" in sys.argv[1:]
failed = False
def problem(text):
    global failed
    print("include-graph: " + text, file=sys.stderr)
    failed = True

# The table: "| row | name | folders and files | what it owns | may include |", one line a row,
# rows numbered from 1 at the bottom; "may include" reads "rows 1-N" (or "row 1").
rows = {}  # number -> (name, bound, [entries])
with open("ARCHITECTURE.md", encoding="utf-8") as fh:
    for line in fh:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 5 or not cells[0].isdigit():
            continue
        n = int(cells[0])
        bound = re.fullmatch(r"rows? (?:1-)?(\d+)", cells[-1])
        entries = re.findall(r"`([^`]+)`", cells[2])
        if n in rows or not bound or not entries:
            problem(f"ARCHITECTURE.md: the layer table's row {n} does not read as a row")
            continue
        rows[n] = (cells[1], int(bound.group(1)), entries)
if not rows:
    problem("ARCHITECTURE.md has no layer table")

# Entries: "dir/" names a folder and everything under it, "dir/stem" the files dir/stem.*.
entry_row = {}
for n, (_, _, entries) in rows.items():
    for e in entries:
        if e in entry_row:
            problem(f"`{e}` is in rows {entry_row[e]} and {n}")
        entry_row[e] = n

def entry_of(path):
    best = None
    for e in entry_row:
        if e.endswith("/"):
            hit = path.startswith(e)
        else:
            hit = os.path.splitext(path)[0] == e or path == e
        # A file entry beats any folder; a deeper folder beats a shallower one.
        rank = (not e.endswith("/"), len(e))
        if hit and (best is None or rank > best[0]):
            best = (rank, e)
    return best and best[1]

def label(e):
    if e.endswith("/"):
        return e[:-1]
    return os.path.dirname(e) + "." + rows[entry_row[e]][0] if "/" in e else e

files = []
for top, _, names in os.walk("src"):
    for n in names:
        if n.endswith((".hpp", ".cpp", ".h")):
            files.append(os.path.relpath(os.path.join(top, n), "src"))
files.sort()
known = set(files)
entry = {}
for f in files:
    e = entry_of(f)
    if e is None:
        problem(f"src/{f} is in no row of ARCHITECTURE.md's layer table")
    else:
        entry[f] = e
used = set(entry.values())
for e in sorted(entry_row):
    if e not in used:
        problem(f"`{e}` (row {entry_row[e]} of ARCHITECTURE.md's layer table) names no file of src/")

arrows = defaultdict(list)  # (from part, to part) -> ["file -> included"]
against = defaultdict(list)
inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
for f in files:
    if f not in entry:
        continue
    with open(os.path.join("src", f), encoding="utf-8") as fh:
        for line in fh:
            m = inc.match(line)
            if not m or m.group(1) not in entry:
                continue
            ea, eb = entry[f], entry[m.group(1)]
            a, b = label(ea), label(eb)
            if a == b:
                continue
            arrows[(a, b)].append(f"{f} -> {m.group(1)}")
            ra, rb = entry_row[ea], entry_row[eb]
            if rb != ra and rb > rows[ra][1]:
                against[(a, b, ra, rb)].append(f"{f} -> {m.group(1)}")

for (a, b, ra, rb), why in sorted(against.items()):
    bound = rows[ra][1]
    problem(f"{a} -> {b}: row {ra} ({rows[ra][0]}) may include rows 1-{bound}, not row {rb} ({rows[rb][0]})")
    for w in why:
        print(f"    {w}", file=sys.stderr)

# Strongly connected parts (Tarjan).
graph = defaultdict(set)
for (a, b) in arrows:
    graph[a].add(b)
nodes = sorted(set(graph) | {b for s in graph.values() for b in s})
index, low, stack, on, comps = {}, {}, [], set(), []
def strong(v):
    index[v] = low[v] = len(index)
    stack.append(v); on.add(v)
    for w in sorted(graph[v]):
        if w not in index:
            strong(w); low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop(); on.discard(w); comp.append(w)
            if w == v:
                break
        if len(comp) > 1:
            comps.append(sorted(comp))
sys.setrecursionlimit(10000)
for v in nodes:
    if v not in index:
        strong(v)

if not QUIET:
    print("include arrows between parts of src/ (count):")
    for (a, b), why in sorted(arrows.items()):
        print(f"  {a:18} -> {b:18} {len(why)}")
    for comp in comps:
        print("cycle among: " + ", ".join(comp))
for comp in comps:
    problem("a cycle among: " + ", ".join(comp))
    for a in comp:
        for b in comp:
            for w in arrows.get((a, b), []):
                print(f"    {w}", file=sys.stderr)
sys.exit(1 if failed else 0)
PY
