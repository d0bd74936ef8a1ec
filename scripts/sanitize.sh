#!/usr/bin/env bash
# Builds the program and its suites with a sanitizer, in a folder of its own, and runs the suites
# through it (ctest; any report fails the run).
#
#   bash scripts/sanitize.sh asan [pattern]   AddressSanitizer with UBSan, no recovery (build-asan/)
#   bash scripts/sanitize.sh tsan [pattern]   ThreadSanitizer (build-tsan/)
#
# `pattern` is handed to `ctest -R`; without it every suite runs. The word `threaded` stands for
# the suites of the modules that run threads of their own (server, worker, audit and journal,
# agent turn, background shell jobs, processes, IPC, relay, plugins, the blocking pool's callers):
# CI runs those under asan. They get a smaller folder of their own (build-asan-threaded/,
# build-tsan-threaded/): only their suite files, and no desktop layer (no web view, no X11),
# which none of them needs; that halves the build. The front end is the committed fixture page
# (no npm build), and the browser suites are left out: they test the page, not the program's
# memory. Extra ctest arguments go in CTEST_ARGS (e.g. CTEST_ARGS="-j16 --repeat until-fail:3").
#
# Every report, also one from a child process the suites start (the program itself, its script
# children, the harness programs), is written to a file in <build folder>/sanitizer-reports/;
# the run fails when any is there at its end, even if the suite that started the child passed.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
pattern=${2:-}
here=$(pwd)
threaded_suites='LoopbackClient|HttpServer|HttpServerCrash|HttpServerLimits|H2c|HttpClient|Router|WorkerHost|WorkerProcess|WorkerServe|ApiWithWorker|Audit|StoreJournal|ToolStats|Turn|TurnLock|StopFlags|Exec|JobCapture|Jobs|JobsLifetime|JobReport|Reporter|ShellRunner|Proc|IpcArgs|IpcDispatch|IpcDispatchWaiting|IpcTable|Relay[A-Za-z]*|Plugin[A-Za-z]*|Dispatch|DesktopTools|ScriptRuntimeLookup'
suffix=""
opt=-O1
debug=-g1
config_extra=()
if [ "$pattern" = threaded ]; then
  pattern="^($threaded_suites)\\."
  suffix=-threaded
  # The files that hold those suites, found by their test declarations.
  files=$(grep -lE "^TEST(_F|_P)?\(($threaded_suites)," tests/test_*.cpp | xargs -n1 basename | paste -sd'|')
  config_extra=(-DQAV_DESKTOP=OFF "-DQAV_TEST_FILES=^(${files//./\\.})\$")
fi
case "$kind" in
  asan)
    dir=build-asan$suffix
    # Without UBSan's vptr check: the program exports its symbols, so JavaScriptCore (built
    # without run-time type information) binds to the program's instrumented copies of
    # libstdc++'s inline functions, whose check then cannot read the library's objects.
    flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
    # The threaded folder (CI's) is built for its compile time: without UBSan's null and
    # alignment checks (four tenths of it; a null access still faults under ASan, and the
    # processors the program runs on read unaligned data), at -O0 (another quarter; those
    # suites wait on processes and sockets and run no slower), and without debug information
    # (a sixth of what is left: a report still names every function of its stack, and the
    # full folder gives the lines).
    if [ -n "$suffix" ]; then
      flags+=" -fno-sanitize=null,alignment"
      opt=-O0
      debug=
    fi
    # Programs not position-independent: an instrumented PIE test program carries millions of
    # relocations (ASan's descriptors of globals), a second of every process start.
    link_extra="-no-pie"
    reports=$here/$dir/sanitizer-reports
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:log_path=$reports/asan:${ASAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$here/scripts/sanitize/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}"
    ;;
  tsan)
    # The web view suites run under asan only: WebKitGTK's threads synchronise in code TSan does
    # not see, and its reports would bury the program's own.
    dir=build-tsan$suffix
    # -Wno-tsan: GCC warns at every fence in Boost.Asio's headers that TSan does not model them.
    flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
    reports=$here/$dir/sanitizer-reports
    export TSAN_OPTIONS="suppressions=$here/scripts/sanitize/tsan.supp:halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:${TSAN_OPTIONS:-}"
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest -R pattern | threaded]" >&2
    exit 2
    ;;
esac
bash scripts/install-deps.sh --test >/dev/null
# The official SDKs that some suites drive against the program, as scripts/test.sh installs them.
if [ -f tests/node/package.json ] && [ ! -d tests/node/node_modules ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
# Configured every time, so that a change of the flags above reaches an existing folder.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=$opt $debug -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags ${link_extra:-}" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
  -DQAV_UNITY_BUILD=ON -DQAV_BUILD_FRONTEND=OFF -DQAV_TEST_TIMEOUT=900 "${config_extra[@]}" >/dev/null
# The suites and the programs they start; the benchmarks and front end tools are not needed.
cmake --build "$dir" --target qav_tests
rm -rf "$reports"
mkdir -p "$reports"
# Not the program's: the front end's suites and the source checks.
skip='Frontend|IncludeGraph|LockScope|UnityNames'
[ "$kind" = tsan ] && skip+='|IpcWebview|AssetsWebview|SaveDialogWebview'
args=(--test-dir "$dir" --output-on-failure -E "^($skip)")
[ -n "$pattern" ] && args+=(-R "$pattern")
# shellcheck disable=SC2206
args+=(${CTEST_ARGS:--j$(nproc)})
status=0
ctest "${args[@]}" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports ($(ls "$reports" | wc -l)):" >&2
  for f in "$reports"/*; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
