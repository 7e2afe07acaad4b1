#!/usr/bin/env bash
# Memory and undefined-behaviour checks of the native test suite:
#  1. the sanitize preset (clang, AddressSanitizer + UndefinedBehaviorSanitizer, with
#     LeakSanitizer on) builds everything and runs the whole native suite through ctest;
#  2. Valgrind memcheck runs every native unit-test program of a plain GCC build and fails
#     on any error or definite/indirect leak.
#   VELMORA_SANITIZE_BUILD_DIR  build folder for step 1 (default build/sanitize)
#   VELMORA_MEMCHECK_BUILD_DIR  build folder for step 2 (default build/native, the native
#                               preset's own: the suite built it already)
#   VELMORA_MEMCHECK=0          skip step 2
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_JOBS:-$(nproc)}
sbuild=${VELMORA_SANITIZE_BUILD_DIR:-build/sanitize}
mbuild=${VELMORA_MEMCHECK_BUILD_DIR:-build/native}

echo "== sanitize: ASan + UBSan + LSan ($sbuild)"
cmake --preset sanitize -B "$sbuild" >/dev/null
cmake --build "$sbuild" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir "$sbuild" -j "$jobs" --output-on-failure || status=1

if [ "${VELMORA_MEMCHECK:-1}" != 0 ]; then
  echo "== memcheck: valgrind ($mbuild)"
  cmake --preset native -B "$mbuild" >/dev/null
  cmake --build "$mbuild" -j "$jobs"
  unset ASAN_OPTIONS UBSAN_OPTIONS
  programs=$(find "$mbuild/tests" -type f -perm -u+x -name 'unit_*' | sort)
  [ -n "$programs" ] || { echo "memcheck: no unit-test programs found" >&2; exit 1; }
  for p in $programs; do
    log="$p.memcheck.log"
    # A program built to run the portable code gets the switch its ctest entry sets.
    switch=()
    case "$p" in *_portable) switch=(env VELMORA_CPU=portable) ;; esac
    if "${switch[@]}" valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --track-origins=yes --log-file="$log" "$p" --gtest_brief=1 >"$p.memcheck.out" 2>&1; then
      echo "memcheck clean: $(basename "$p")"
    else
      status=1
      echo "memcheck FAILED: $(basename "$p") (log $log)" >&2
      tail -n 40 "$log" "$p.memcheck.out" >&2
    fi
  done
fi
exit $status
