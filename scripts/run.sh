#!/usr/bin/env bash
# Installs what is missing, builds what changed, and starts the program with the given arguments.
# A start with nothing changed goes straight to the program: the package check leaves a stamp
# (scripts/install-deps.sh), and the build is skipped while no file of the checkout is newer than
# the last build's stamp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
stamp=build/.run-built
changed() {
  [ -x build/qav ] && [ -f "$stamp" ] || return 0
  local newer
  newer=$(find . \( -path ./.git -o -path './build*' -o -name node_modules \) -prune -o -newer "$stamp" -print -quit)
  [ -n "$newer" ]
}
if changed; then
  # Marked before the build, so that an edit made while it runs is built next time.
  mkdir -p build
  : >"$stamp.next"
  bash scripts/build.sh program
  mv -f "$stamp.next" "$stamp"
fi
exec build/qav "$@"
