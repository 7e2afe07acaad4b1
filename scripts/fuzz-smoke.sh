#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs each one for a
# bounded time from its seed corpus. Fails on any finding (crash, sanitizer report, leak,
# hang, out-of-memory); the input that caused it is kept under the build folder's
# artifacts/ and named in the output.
#   VELMORA_FUZZ_SECONDS   seconds per target (default 60)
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

status=0
for t in $targets; do
  work="$build/corpus-work/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  seeds=fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=
  echo "== fuzz: $t for ${seconds}s"
  log="$build/artifacts/$t.log"
  # New inputs go to the first corpus folder (the work copy); the committed seeds stay as they are.
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" $seeds >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" | tr '\n' ' '
    echo
  else
    status=1
    echo "fuzz-smoke: FINDING in $t; log $log, input(s):" >&2
    ls -1 "$artifacts" >&2 || true
    tail -n 40 "$log" >&2
  fi
done
exit $status
