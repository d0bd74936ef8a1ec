#!/usr/bin/env bash
# Fails on a range-for over what a temporary locked view points to, as in
#   for (const auto& e : store.lock()->entries)
# The view ends with the loop's first statement (the compiler does not keep temporaries of the
# range alive through the loop), so the loop would read the value without its lock while other
# threads change it. Hold the view in a variable for the loop instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if hits=$(grep -rnE --include='*.cpp' --include='*.hpp' 'for \([^;]*:[^;]*\block\(\)->' src tests bench fuzz tools); then
  echo "range-for over a temporary locked view (the lock is gone during the loop):" >&2
  echo "$hits" >&2
  exit 1
fi
