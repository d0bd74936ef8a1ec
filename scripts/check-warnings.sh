#!/usr/bin/env bash
# Runs a build command and fails when the compiler warned: the project's code builds without a
# warning. Third-party headers come in as system headers (-isystem), where the compiler is quiet.
# The compiler cache replays the warnings of the objects it serves, so a clean clone sees them all.
#
#   bash scripts/check-warnings.sh bash scripts/build.sh
set -uo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
((status == 0)) || exit "$status"
# GCC and Clang end every warning with the option that controls it: "... [-Wname]".
if grep -E ': warning: .*\[-W[^]]+\]$' "$log" >/dev/null; then
  echo >&2
  echo "The build printed compiler warnings; the project's code must build without one:" >&2
  grep -E ': warning: .*\[-W[^]]+\]$' "$log" | sort -u >&2
  exit 1
fi
