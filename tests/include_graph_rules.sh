#!/usr/bin/env bash
# scripts/include-graph.sh on a small tree of its own: it passes the tree that keeps its table's
# order and fails, naming the fault, on each way of breaking it.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/include-graph.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# base <- low (a and b, which may include each other) <- two peers <- top
make_tree() {
  rm -rf "$tmp/t"
  mkdir -p "$tmp/t/src/base" "$tmp/t/src/low" "$tmp/t/src/p1" "$tmp/t/src/p2" "$tmp/t/src/top"
  cat >"$tmp/t/ARCHITECTURE.md" <<'MD'
| row | name | folders and files | what it owns | may include |
|---|---|---|---|---|
| 1 | base | `base/` | helpers | row 1 |
| 2 | low | `low/`, `top/rec` | records | rows 1-2 |
| 3 | p1 | `p1/` | a service | rows 1-2 |
| 4 | p2 | `p2/` | its peer | rows 1-2 |
| 5 | top | `top/` | the rest | rows 1-4 |
MD
  printf '#pragma once\n' >"$tmp/t/src/base/b.hpp"
  printf '#include "base/b.hpp"\n' >"$tmp/t/src/low/a.hpp"
  printf '#include "low/a.hpp"\n' >"$tmp/t/src/low/b.hpp"
  printf '#include "low/b.hpp"\n' >"$tmp/t/src/top/rec.hpp"
  printf '#include "top/rec.hpp"\n' >"$tmp/t/src/p1/s.hpp"
  printf '#include "low/a.hpp"\n' >"$tmp/t/src/p2/s.hpp"
  printf '#include "p1/s.hpp"\n#include "p2/s.hpp"\n' >"$tmp/t/src/top/main.cpp"
}

make_tree
bash "$script" --quiet --root "$tmp/t" || { echo "FAIL: the ordered tree was refused"; exit 1; }

fails=0
# Each case breaks the tree one way; the check must fail and say this.
check() {
  local name=$1 expect=$2
  if out=$(bash "$script" --quiet --root "$tmp/t" 2>&1); then
    echo "FAIL: $name passed"; fails=1
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL: $name: no \"$expect\" in:"; echo "$out"; fails=1
  fi
  make_tree
}

printf '#include "top/main.cpp"\n' >>"$tmp/t/src/base/b.hpp"
check "an include upwards" "base -> top: row 1 (base) may include rows 1-1, not row 5 (top)"
printf '#include "p2/s.hpp"\n' >>"$tmp/t/src/p1/s.hpp"
check "an include between peers" "p1 -> p2: row 3 (p1) may include rows 1-2, not row 4 (p2)"
printf '#include "p1/s.hpp"\n' >>"$tmp/t/src/top/rec.hpp"
check "a records file reaching a service" "top.low -> p1"
mkdir -p "$tmp/t/src/low2" && printf '#include "low/b.hpp"\n' >"$tmp/t/src/low2/x.hpp"
sed -i 's/`low\/`, `top\/rec`/`low\/`, `low2\/`, `top\/rec`/' "$tmp/t/ARCHITECTURE.md"
printf '#include "low2/x.hpp"\n' >>"$tmp/t/src/low/a.hpp"
check "a cycle within a row" "a cycle among: low, low2"
printf '#pragma once\n' >"$tmp/t/src/stray.hpp"
check "a file in no row" "src/stray.hpp is in no row"
rm "$tmp/t/src/top/rec.hpp"; sed -i 's/"top\/rec.hpp"/"low\/b.hpp"/' "$tmp/t/src/p1/s.hpp"
check "an entry without files" '`top/rec` (row 2'
exit "$fails"
