#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs them all at once
# for a bounded time, each from its seed corpus. Fails on any finding (crash, sanitizer
# report, leak, hang, out-of-memory); the input that caused it is kept under the build
# folder's artifacts/ and named in the output.
#   VELMORA_FUZZ_SECONDS   seconds the targets run side by side (default 60)
#   VELMORA_FUZZ_BUILD_DIR build folder (default build/fuzz)
#   VELMORA_FUZZ_TARGETS   space-separated target names to run (default: all built)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VELMORA_FUZZ_SECONDS:-60}
build=${VELMORA_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${VELMORA_JOBS:-$(nproc)}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

targets=${VELMORA_FUZZ_TARGETS:-$(cd "$build/fuzz" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//' | sort)}
if [ -z "$targets" ]; then
  echo "fuzz-smoke: no fuzz targets were built" >&2
  exit 1
fi

# Longest input per target: a little past the limits that matter to it.
max_len() {
  case $1 in
    service_roundtrip) echo 4200 ;;      # texts up to and just past the 4096-byte buffer
    service_decrypt) echo 8192 ;;        # ciphertexts decoding past 4096 bytes
    registrar*) echo 4096 ;;
    *) echo 8192 ;;
  esac
}

# Every target side by side for the same bound: on a small machine they share its cores,
# and the stage takes the bound once rather than once a target.
fuzz_one() {
  local t=$1 work="$build/corpus-work/$1" artifacts="$build/artifacts/$1" seeds=fuzz/corpus/$1
  mkdir -p "$work" "$artifacts"
  [ -d "$seeds" ] || seeds=
  # New inputs go to the first corpus folder (the work copy); the committed seeds stay as they are.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" $seeds >"$build/artifacts/$t.log" 2>&1
}

echo "== fuzz: $(echo $targets | wc -w) targets side by side for ${seconds}s"
declare -A pids
for t in $targets; do
  fuzz_one "$t" &
  pids[$t]=$!
done
status=0
for t in $targets; do
  log="$build/artifacts/$t.log"
  if wait "${pids[$t]}"; then
    echo "fuzz: $t: $(grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" | tr '\n' ' ')"
  else
    status=1
    echo "fuzz-smoke: FINDING in $t; log $log, input(s):" >&2
    ls -1 "$build/artifacts/$t" >&2 || true
    tail -n 40 "$log" >&2
  fi
done
exit $status
