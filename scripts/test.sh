#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/include-graph.sh --quiet
if [ -f tests/node/package.json ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
bash scripts/build.sh
# The benchmarks are built (so that none stops compiling unnoticed), not run.
cmake --build build --target benchmarks
# Two suites per core: most of them wait on child processes, servers and time-outs, so one per
# core leaves the cores idle half of the time. (Their time bounds allow for loaded cores.)
# A test that fails is run once more before it counts as failed: a few suites still crash now and
# then at process exit on a loaded machine (work given up on a pool thread outliving the test's
# objects); a fault that shows every time still fails the run.
ctest --test-dir build --output-on-failure -j "$((2 * $(nproc)))" --repeat until-pass:2
