#!/usr/bin/env bash
# Configures (once) and builds everything into build/. ccache makes rebuilds cheap.
#
#   bash scripts/build.sh             configure when needed, then build
#   bash scripts/build.sh configure   configure only
#
# The build is Release at -O2: the machine code of RelWithDebInfo, without the debug info that
# doubles compile times, and the library compiled in batches (QAV_UNITY_BUILD). For a debugger
# or quick edit-compile rounds, configure a folder of your own, e.g.
#   cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  configure|"") ;;
  *) echo "usage: $0 [configure]" >&2; exit 2 ;;
esac
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DQAV_UNITY_BUILD=ON
fi
[ "${1:-}" = configure ] && exit 0
cmake --build build
