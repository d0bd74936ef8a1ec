#!/usr/bin/env bash
# Builds the program and its suites with a sanitizer, in a folder of its own, and runs the suites
# through it (ctest; any report fails the run).
#
#   bash scripts/sanitize.sh asan [pattern]   AddressSanitizer with UBSan, no recovery (build-asan/)
#   bash scripts/sanitize.sh tsan [pattern]   ThreadSanitizer (build-tsan/)
#
# `pattern` is handed to `ctest -R`; without it every suite runs. The front end is the committed
# fixture page (no npm build), and the browser suites are left out: they test the page, not the
# program's memory. Extra ctest arguments go in CTEST_ARGS (e.g. CTEST_ARGS="-j16 --repeat until-fail:3").
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
pattern=${2:-}
here=$(pwd)
case "$kind" in
  asan)
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$here/scripts/sanitize/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    ;;
  tsan)
    dir=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    export TSAN_OPTIONS="suppressions=$here/scripts/sanitize/tsan.supp:halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest -R pattern]" >&2
    exit 2
    ;;
esac
bash scripts/install-deps.sh --test >/dev/null
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
    -DQAV_UNITY_BUILD=ON -DQAV_BUILD_FRONTEND=OFF
fi
cmake --build "$dir"
args=(--test-dir "$dir" --output-on-failure -E "^Frontend")
[ -n "$pattern" ] && args+=(-R "$pattern")
# shellcheck disable=SC2206
args+=(${CTEST_ARGS:--j$(nproc)})
ctest "${args[@]}"
