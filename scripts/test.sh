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
exit $status
