#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/include-graph.sh --quiet
if [ -f tests/node/package.json ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
bash scripts/build.sh
# The benchmarks are built (so that none stops compiling unnoticed), not run.
cmake --build build --target benchmarks
# Two suites per core: most of them wait on child processes, servers and time-outs, so one per
# core leaves the cores idle half of the time. (Their time bounds allow for loaded cores.)
ctest --test-dir build --output-on-failure -j "$((2 * $(nproc)))"
