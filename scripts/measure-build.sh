#!/usr/bin/env bash
# Measures what CI pays: a clean clone, an empty compiler cache, two cores. Prints wall and CPU
# time (user + system, children included) of each phase of the test command, then of a warm
# rebuild after one source file changes.
#
#   bash scripts/measure-build.sh [REV] [--cores LIST] [--no-tests] [--sanitize] [--keep]
#
# REV defaults to HEAD of this repository. --cores defaults to 0,1. --sanitize adds the test
# command's sanitizer step (its own folder, built and run from the same empty cache). The clone
# and the cache live in a temporary folder, removed at the end unless --keep is given.
set -euo pipefail

rev=HEAD cores=0,1 run_tests=1 sanitize=0 keep=0
while (($#)); do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --no-tests) run_tests=0; shift ;;
    --sanitize) sanitize=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) rev=$1; shift ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse --verify "$rev^{commit}")
work=$(mktemp -d "${TMPDIR:-/tmp}/qav-measure.XXXXXX")
cleanup() { ((keep)) && echo "kept: $work" || rm -rf "$work"; }
trap cleanup EXIT

git clone -q --no-local "$repo" "$work/src"
git -C "$work/src" checkout -q --detach "$commit"
export CCACHE_DIR=$work/ccache
mkdir -p "$CCACHE_DIR"
ccache -z >/dev/null 2>&1 || true
cd "$work/src"

pin=(taskset -c "$cores")
report=()
failed=0
# Runs one phase pinned to the cores and records its wall, user and system seconds.
phase() {
  local name=$1; shift
  local t0 t1 u0 s0 u1 s1 rc=0
  sample_cpu; read -r u0 s0 < <(child_cpu)
  t0=$(date +%s.%N)
  echo "== $name: $*" >&2
  "${pin[@]}" "$@" || rc=$?
  t1=$(date +%s.%N)
  sample_cpu; read -r u1 s1 < <(child_cpu)
  ((rc == 0)) || failed=1
  report+=("$(awk -v n="$name" -v t0="$t0" -v t1="$t1" -v u0="$u0" -v u1="$u1" -v s0="$s0" -v s1="$s1" \
    -v rc="$rc" 'BEGIN { u = u1 - u0; s = s1 - s0
      printf "%-10s wall %7.1f s   user %7.1f s   sys %6.1f s   cpu %7.1f s%s", n, t1 - t0, u, s, u + s,
        rc ? "   FAILED (" rc ")" : "" }')")
}
# User and system seconds of this shell's finished children: `times` must run in this shell
# (a subshell starts from zero), so it writes to a file first.
child_cpu() { cat "$work/times"; }
sample_cpu() {
  times >"$work/times.raw"
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.2f %.2f\n", u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$work/times.raw" >"$work/times"
}

# Older revisions configure inside scripts/build.sh; newer ones take a "configure" argument.
if grep -q 'build.sh configure' scripts/build.sh; then
  configure=(bash scripts/build.sh configure)
else
  configure=(cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

phase deps bash scripts/install-deps.sh --test
if [ -f scripts/include-graph.sh ]; then
  phase includes bash scripts/include-graph.sh --quiet
fi
if [ -f tests/node/package.json ]; then
  phase npm bash -c 'cd tests/node && npm ci --no-audit --no-fund --loglevel=error'
fi
phase configure "${configure[@]}"
phase build bash scripts/build.sh
if ((run_tests)); then
  # Same command as the revision's scripts/test.sh (older ones ran one suite per core); nproc
  # counts only the pinned cores.
  jobs='$(nproc)'
  if grep -qF '$((2 * $(nproc)))' scripts/test.sh; then jobs='$((2 * $(nproc)))'; fi
  phase tests bash -c "ctest --test-dir build --output-on-failure -j \"$jobs\""' >"$0" 2>&1 \
    || { tail -40 "$0"; exit 1; }; tail -3 "$0"' "$work/ctest.log"
fi
if ((sanitize)); then
  # As scripts/test.sh runs it: twice as many suites at once as there are cores.
  phase sanitize bash -c 'CTEST_ARGS="-j$((2 * $(nproc)))" bash scripts/sanitize.sh asan threaded >"$0" 2>&1 \
    || { tail -40 "$0"; exit 1; }; grep -E "tests passed|sanitizer reports" "$0"' "$work/sanitize.log"
fi
cold=("${report[@]}")
cold_stats=$(ccache -s 2>/dev/null | grep -Ei 'hits|misses' | head -4 || true)

# Warm rebuilds: a touched file (same content, the cache answers) and an edited one (it must
# compile again, then everything that links it relinks).
report=()
touch src/util/json.cpp
phase touch-one bash scripts/build.sh
echo "static const int qav_measure_edit_$$ = 0; // measure-build" >>src/util/json.cpp
phase edit-one bash scripts/build.sh
git checkout -q -- src/util/json.cpp

echo
echo "revision $(git rev-parse --short HEAD), cores $cores ($("${pin[@]}" nproc) seen), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${cold[@]}"
echo "${cold_stats}" | sed 's/^/  ccache /'
printf '%s\n' "${report[@]}"
awk -v c="$cores" 'BEGIN { n = split(c, a, ","); print "(2-core wall estimate: sum of cpu / " n ")" }'
exit "$failed"
