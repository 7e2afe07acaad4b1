#!/usr/bin/env bash
# Builds everything and runs every test on every target:
# native Linux, Windows x86 and Windows x64 (the latter two under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_JOBS:-$(nproc)}
presets=(native win32 win64)

stop_wine() { for p in win32 win64; do scripts/wine-stop.sh "build/$p/wineprefix"; done; }
trap stop_wine EXIT

for preset in "${presets[@]}"; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

for p in win32 win64; do scripts/wine-run.sh "build/$p/wineprefix" cmd /c exit; done

status=0
for preset in "${presets[@]}"; do
  echo "== test: $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done

# Memory and undefined-behaviour checks, bounded fuzzing, and the benchmarks kept running.
# VELMORA_QUICK=1 skips these stages (the three targets' suites still run).
if [ "${VELMORA_QUICK:-0}" != 1 ]; then
  echo "== sanitizers and memcheck"
  bash scripts/sanitize.sh || status=1
  echo "== fuzzing (bounded)"
  bash scripts/fuzz-smoke.sh || status=1
  echo "== benchmarks (smoke)"
  bash scripts/bench-smoke.sh || status=1
fi

if [ "$status" = 0 ]; then echo "test.sh: every stage passed"; else echo "test.sh: some stage FAILED" >&2; fi
exit $status
