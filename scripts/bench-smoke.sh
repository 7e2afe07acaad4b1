#!/usr/bin/env bash
# CI smoke mode of the benchmarks: builds them and runs each once, for a moment, so that
# they keep building and running. No speed is asserted. See scripts/bench.sh.
#   VELMORA_BENCH_PREBUILT=1  (scripts/test.sh) the suite's own build folders, configured with
#                             the benchmarks on, are used instead of folders of their own
set -euo pipefail
if [ "${VELMORA_BENCH_PREBUILT:-0}" = 1 ]; then
  export VELMORA_BENCH_BUILD=${VELMORA_BENCH_BUILD:-build/native}
  export VELMORA_BENCH_WIN_BUILD=${VELMORA_BENCH_WIN_BUILD:-build/win32}
  export VELMORA_BENCH_WIN64_BUILD=${VELMORA_BENCH_WIN64_BUILD:-build/win64}
fi
exec "$(dirname "$0")/bench.sh" --smoke "$@"
