#!/usr/bin/env bash
# Prints the include arrows between the parts of src/ (with how many includes make each arrow)
# and fails when an arrow breaks the layering that ARCHITECTURE.md describes:
#  - util includes nothing of ours but util;
#  - the lower layers (util, net, the infrastructure folders, every module's records and store
#    files, mcp) include nothing but lower layers: never a service, never the context;
#  - the context (state/ctx.*) includes only lower layers, so no cycle runs through it.
# A part is a folder, except that the context, each module's records and store files, and the
# services that share a lower folder (listed below) are parts of their own. Usage: scripts/include-graph.sh [--quiet]
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import os, re, sys
from collections import defaultdict

QUIET = "--quiet" in sys.argv[1:]

# Folders that are a lower layer as a whole.
LOW_FOLDERS = {
    "util", "net", "crash", "trace", "events", "security", "segmenter", "repetition", "script",
    "guardian", "runtime", "memory", "goal", "config", "mcp", "proc", "netinfo",
}
# Every other folder is a service (agent, ai, commands, engine, http_api, ipc, registry, worker,
# ...), and app/ and tray/ are the entry point.
# Records and stores that share a folder with the module's services.
RECORD_FILES = {
    "ai/records.hpp", "ai/records.cpp", "ai/usage.hpp", "ai/usage.cpp",
    "ai/settings_store.hpp", "ai/settings_store.cpp",
    "registry/tooldef.hpp", "registry/tooldef.cpp", "registry/builtin_table.hpp",
    "registry/builtin_table.cpp", "registry/tool_store.hpp", "registry/tool_store.cpp",
    "registry/backends.hpp", "registry/backends.cpp", "registry/subagent_table.hpp",
    "audit/log.hpp", "audit/log.cpp",
    "agent/approval_table.hpp", "agent/turn_table.hpp", "agent/turn_table.cpp",
    "session/session.hpp", "session/session.cpp",
    "state/store.hpp", "state/store.cpp", "state/store_io.hpp", "state/toolstat.hpp", "state/toolstat.cpp",
    "state/journal.hpp", "state/journal.cpp",
    "app/version.hpp",
    "shellbg/job_table.hpp", "shellbg/job_table.cpp",
    "relay/bw_table.hpp",
    "worker/state.hpp", "worker/state.cpp",
    "plugins/plugin.hpp", "plugins/plugin.cpp", "plugins/schedule.hpp", "plugins/schedule.cpp",
    "plugins/table.hpp",
}
# Services that share a lower-layer folder with the module's lower files.
SERVICE_FILES = {
    "guardian/watch.hpp", "guardian/watch.cpp",
}
CONTEXT = "ctx"

def part(path):
    if path in ("state/ctx.hpp", "state/ctx.cpp"):
        return CONTEXT
    if path in RECORD_FILES:
        return path.split("/")[0] + ".records"
    if path in SERVICE_FILES:
        return path.split("/")[0] + ".service"
    return path.split("/")[0] if "/" in path else os.path.splitext(path)[0]

def is_low(p):
    return p in LOW_FOLDERS or p.endswith(".records")

files = []
for root, _, names in os.walk("src"):
    for n in names:
        if n.endswith((".hpp", ".cpp", ".h")):
            files.append(os.path.relpath(os.path.join(root, n), "src"))
known = set(files)
missing = sorted(f for f in RECORD_FILES | SERVICE_FILES if f not in known)

arrows = defaultdict(list)  # (from, to) -> [file -> included]
inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
for f in sorted(files):
    with open(os.path.join("src", f), encoding="utf-8") as fh:
        for line in fh:
            m = inc.match(line)
            if not m or m.group(1) not in known:
                continue
            a, b = part(f), part(m.group(1))
            if a != b:
                arrows[(a, b)].append(f"{f} -> {m.group(1)}")

problems = []
for (a, b), why in sorted(arrows.items()):
    if a == "util" and b != "util":
        problems.append((a, b, why, "util includes only util"))
    elif is_low(a) and not is_low(b):
        problems.append((a, b, why, "a lower layer includes a service or the context"))
    elif a == CONTEXT and not is_low(b):
        problems.append((a, b, why, "the context includes a service"))

# Strongly connected parts (Tarjan): a cycle through the context is an error, others are shown.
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

failed = False
for f in missing:
    print(f"include-graph: listed records file src/{f} does not exist", file=sys.stderr)
    failed = True
for a, b, why, rule in problems:
    print(f"include-graph: {a} -> {b}: {rule}", file=sys.stderr)
    for w in why:
        print(f"    {w}", file=sys.stderr)
    failed = True
for comp in comps:
    if CONTEXT in comp:
        print("include-graph: a cycle runs through the context: " + ", ".join(comp), file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
PY
