#!/usr/bin/env bash
# Builds everything and runs every test on every target: native Linux, Windows x86 and
# Windows x64 (the latter two under Wine). Installs what it needs first (scripts/bootstrap.sh,
# quick when everything is there).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_JOBS:-$(nproc)}
presets=(native win32 win64)

bash scripts/bootstrap.sh

stop_wine() {
  local prefix
  for prefix in build/win32/wineprefix* build/win64/wineprefix*; do
    [ -d "$prefix" ] && scripts/wine-stop.sh "$prefix"
  done
  return 0
}
trap stop_wine EXIT

# Each configuration is built once: the benchmarks' smoke run at the end uses these folders
# too (the native one with the benchmarks, the Windows ones with the COM benchmark).
bench_on=()
[ "${VELMORA_QUICK:-0}" != 1 ] && bench_on=(-DVELMORA_BENCH=ON -DVELMORA_WIN_BENCH=ON)
for preset in "${presets[@]}"; do
  echo "== build: $preset (at ${SECONDS} s)"
  cmake --preset "$preset" "${bench_on[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

for p in win32 win64; do scripts/wine-run.sh "build/$p/wineprefix" cmd /c exit; done

# One suite; it fails when a test fails and also when any test did not run: ctest counts a
# test that GoogleTest reports as skipped as not failed.
run_suite() {
  local preset=$1 log=build/$1/ctest.log status=0
  echo "== test: $preset (at ${SECONDS} s)"
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || status=1
  if grep -q "The following tests did not run" "$log"; then
    echo "test.sh: some tests of $preset did not run (skipped); see $log" >&2
    status=1
  fi
  return $status
}

status=0
for preset in "${presets[@]}"; do
  run_suite "$preset" || status=1
done

# The canary: every test that runs the DLL or the command must fail against a broken one.
echo "== canary (at ${SECONDS} s)"
bash scripts/canary.sh build/native build/win32 build/win64 || status=1

# Memory and undefined-behaviour checks, bounded fuzzing, and the benchmarks kept running.
# VELMORA_QUICK=1 skips these stages (the three targets' suites and the canary still run).
if [ "${VELMORA_QUICK:-0}" != 1 ]; then
  echo "== sanitizers and memcheck (at ${SECONDS} s)"
  bash scripts/sanitize.sh || status=1
  echo "== fuzzing (bounded) (at ${SECONDS} s)"
  bash scripts/fuzz-smoke.sh || status=1
  echo "== benchmarks (smoke) (at ${SECONDS} s)"
  VELMORA_BENCH_PREBUILT=1 bash scripts/bench-smoke.sh || status=1
fi

if [ "$status" = 0 ]; then echo "test.sh: every stage passed (${SECONDS} s)"; else echo "test.sh: some stage FAILED (${SECONDS} s)" >&2; fi
exit $status
