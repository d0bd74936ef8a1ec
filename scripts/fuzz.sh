#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer (plus AddressSanitizer and UBSan) and
# runs each for the given number of seconds, one after the other.
#
#   scripts/fuzz.sh <seconds> [target...]      targets: json_reader store_load sse_lines tool_calls
#                                              h2_frames h2_hpack (default: all)
#
# FUZZ_TIMEOUT sets the seconds one input may take (10; more on a loaded machine).
# Findings (crash-*, leak-*, timeout-*) land in build-fuzz/findings/<target>/; the grown corpus
# stays in build-fuzz/corpus/<target>/ between runs. Exits non-zero when a target fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: scripts/fuzz.sh <seconds> [target...]}
shift
targets=("$@")
((${#targets[@]})) || targets=(json_reader store_load sse_lines tool_calls h2_frames h2_hpack)

"$root/scripts/install-deps.sh" --fuzz >/dev/null
CXX=${FUZZ_CXX:-clang++-16}
out="$root/build-fuzz"
mkdir -p "$out"

# libstdc++ 12 offers std::expected only to compilers that announce C++20 concepts in full;
# clang 16 implements what it needs but still announces the older value.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-macro-redefined
  -DSIMDJSON_THREADS_ENABLED=1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$root/src" $(pkg-config --cflags fmt))
libs=(-lsimdjson $(pkg-config --libs fmt icu-uc) -lcurl -lcrypto -lboost_url -lnghttp2 -lpthread)

# The server's HTTP/2 connection with what it needs.
h2_sources="src/net/h2c.cpp src/net/http_server.cpp src/net/router.cpp
  src/net/http_types.cpp src/net/url.cpp src/net/status.cpp src/util/task.cpp src/util/log.cpp src/crash/crash.cpp
  src/util/fs.cpp src/util/time.cpp src/util/utf8.cpp src/util/json.cpp src/util/json_reader.cpp src/util/json_writer.cpp"

# Each target with the sources it needs.
declare -A sources=(
  [json_reader]="fuzz/json_reader.cpp src/util/json.cpp src/util/json_reader.cpp src/util/json_writer.cpp
    src/util/record.cpp src/session/session.cpp src/ai/records.cpp src/util/ids.cpp src/util/time.cpp
    src/util/utf8.cpp src/util/fs.cpp src/util/log.cpp"
  [store_load]="fuzz/store_load.cpp src/util/json.cpp src/util/json_reader.cpp src/util/json_writer.cpp
    src/util/record.cpp src/session/session.cpp src/ai/records.cpp src/util/ids.cpp src/util/time.cpp
    src/util/utf8.cpp src/util/fs.cpp src/util/log.cpp src/audit/log.cpp src/state/toolstat.cpp
    src/state/journal.cpp src/state/store.cpp src/util/file_lock.cpp src/registry/tooldef.cpp src/config/config.cpp"
  [sse_lines]="fuzz/sse_lines.cpp src/ai/sse.cpp src/util/utf8.cpp src/net/status.cpp src/registry/text.cpp
    src/net/http_client.cpp src/net/http_types.cpp src/net/url.cpp src/util/task.cpp src/util/log.cpp src/crash/crash.cpp
    src/util/fs.cpp src/util/time.cpp"
  [tool_calls]="fuzz/tool_calls.cpp src/agent/text_calls.cpp src/util/json_array.cpp src/util/utf8.cpp"
  [h2_frames]="fuzz/h2_frames.cpp $h2_sources"
  [h2_hpack]="fuzz/h2_hpack.cpp $h2_sources"
)

# An object is made again when its source or any header it included (its .d file) is newer:
# an object left from an older header would be linked against code that lays out types anew.
stale() {
  local o=$1 s=$2 d
  [[ -f "$o" && -f "$o.d" && ! "$s" -nt "$o" ]] || return 0
  for d in $(sed -e 's/\\$//' -e 's/^[^:]*://' "$o.d"); do
    [[ "$d" -nt "$o" ]] && return 0
  done
  return 1
}

# The leak check knows the third-party internals that the suites' runs know.
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"

status=0
for t in "${targets[@]}"; do
  [[ -n "${sources[$t]:-}" ]] || { echo "unknown target: $t" >&2; exit 2; }
  objs=()
  mkdir -p "$out/obj/$t"
  for s in ${sources[$t]}; do
    o="$out/obj/$t/$(echo "$s" | tr / _).o"
    if stale "$o" "$root/$s"; then
      "$CXX" "${flags[@]}" -MMD -MF "$o.d" -c "$root/$s" -o "$o"
    fi
    objs+=("$o")
  done
  "$CXX" "${flags[@]}" "${objs[@]}" "${libs[@]}" -o "$out/$t"
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  echo "== $t: $seconds s"
  if ! (cd "$out/findings/$t" && "$out/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout="${FUZZ_TIMEOUT:-10}" \
      -max_len=65536 -print_final_stats=1 "$out/corpus/$t" "$root/fuzz/corpus/$t"); then
    echo "== $t FAILED (see $out/findings/$t)" >&2
    status=1
  fi
done
exit $status
