#!/usr/bin/env bash
# Configures (once) and builds into build/. ccache makes rebuilds cheap.
#
#   bash scripts/build.sh             configure when needed, then build everything
#   bash scripts/build.sh program     configure when needed, then build the program only
#   bash scripts/build.sh configure   configure only
#
# The build is Release at -O2: the machine code of RelWithDebInfo, without the debug info that
# doubles compile times, and the library compiled in batches (QAV_UNITY_BUILD). For a debugger
# or quick edit-compile rounds, configure a folder of your own, e.g.
#   cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  configure|program|"") ;;
  *) echo "usage: $0 [program | configure]" >&2; exit 2 ;;
esac
# A build folder configured before the test packages were installed has no suites: configure it
# again once they are wanted, so that CMake looks for GoogleTest anew.
if [ ! -f build/build.ninja ] || { [ -z "${1:-}" ] && [ ! -f build/CTestTestfile.cmake ]; }; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DQAV_UNITY_BUILD=ON
fi
[ "${1:-}" = configure ] && exit 0
if [ "${1:-}" = program ]; then
  cmake --build build --target qav
else
  cmake --build build
fi
