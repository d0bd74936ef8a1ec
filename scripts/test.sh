#!/usr/bin/env bash
# Installs everything (the program's packages and the tests'), builds, and runs every test suite.
# A compiler warning in the project's code fails the run (scripts/check-warnings.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/include-graph.sh --quiet
if [ -f tests/node/package.json ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
bash scripts/check-warnings.sh bash scripts/build.sh
# The benchmarks are built (so that none stops compiling unnoticed), not run.
bash scripts/check-warnings.sh cmake --build build --target benchmarks
# Two suites per core: most of them wait on child processes, servers and time-outs, so one per
# core leaves the cores idle half of the time. (Their time bounds allow for loaded cores.)
ctest --test-dir build --output-on-failure -j "$((2 * $(nproc)))"
# The suites of the threaded modules again under AddressSanitizer and UBSan (a build folder of
# its own, build-asan-threaded/); any report fails the run. QAV_CI_SANITIZE=0 leaves it out.
if [ "${QAV_CI_SANITIZE:-1}" = 1 ]; then
  CTEST_ARGS="-j$((2 * $(nproc)))" bash scripts/sanitize.sh asan threaded
fi
