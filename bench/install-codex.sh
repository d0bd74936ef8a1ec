#!/usr/bin/env bash
# Installs Codex CLI (npm @openai/codex) into a folder of the benchmarks' own, for bench_turn_tui
# to run beside QAV. Not used by the tests or CI.
#
#   bash bench/install-codex.sh [FOLDER]    (default: build/bench/codex); prints the launcher
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench/codex}"
mkdir -p "$dir"
npm install --no-audit --no-fund --prefix "$dir" @openai/codex@0.172.0 >&2
echo "$(cd "$dir" && pwd)/node_modules/.bin/codex"
