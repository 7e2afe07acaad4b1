#!/usr/bin/env bash
# The canary stage: proves that the tests which run a product can fail, by running them
# once more against a deliberately broken product, where every one of them must fail.
#   canary.sh BUILD_DIR...
# A Windows build folder: its Velmora.DLL becomes an empty file and every test labelled
# velmora_dll runs against it; then its velmora.exe becomes a Windows program that prints
# nothing and exits 0 (built with the folder's own compiler), and every test labelled
# velmora_cli runs against it. The native build folder: its velmora command becomes such
# a program, and every test labelled velmora_cli runs against it. Each product is put back
# afterwards, with its time stamp, on every way out. The stage fails when any such test
# passes, when a folder has no such tests, or when a product cannot be put back. Run it
# after the build folders' own suites have passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_JOBS:-$(nproc)}
here=$(pwd)

saved=()
restore() {
  local product
  for product in "${saved[@]}"; do
    [ -e "$product.canary-saved" ] && mv -f "$product.canary-saved" "$product"
  done
  saved=()
}
trap restore EXIT

# Every test of the label must have failed: prints those that did not. The fixtures' own
# tests (stopping a prefix's wineserver) run with them but have no label, and do not count.
check_all_failed() {
  local dir=$1 junit=$2 label=$3
  ctest --test-dir "$dir" -L "$label" --show-only=json-v1 |
    python3 "$here/scripts/canary_check.py" "$junit" "$label"
}

# The stand-ins: an empty file for the DLL; a program that prints nothing and exits 0 for
# the command (a shell script natively, a Windows program in a Windows build).
break_dll() { : >"$1"; }
break_command() { printf '#!/bin/sh\nexit 0\n' >"$1"; }
break_windows_command() {
  local compiler
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$dir"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1)
  [ -n "$compiler" ] || { echo "canary: no C++ compiler recorded in $dir" >&2; return 1; }
  printf 'int main() { return 0; }\n' | "$compiler" -x c++ - -static -o "$1"
}

# canary PRODUCT LABEL BREAK: the tests of LABEL in $dir against PRODUCT made by BREAK.
canary() {
  local product=$1 label=$2 break=$3 junit
  cp -p "$product" "$product.canary-saved"
  saved+=("$product")
  if ! "$break" "$product"; then
    echo "canary: could not make a broken $product" >&2
    status=1
  else
    echo "== canary: $dir, the tests labelled $label against a broken $(basename "$product")"
    junit=$(realpath -m "$dir")/canary-$label.xml
    rm -f "$junit"  # a report left by an earlier run must not stand for this one
    ctest --test-dir "$dir" -L "$label" -j "$jobs" --output-junit "$junit" >"$dir/canary-$label.log" 2>&1 || true
    check_all_failed "$dir" "$junit" "$label" || { status=1; echo "canary: see $dir/canary-$label.log" >&2; }
  fi
  restore
  if [ -e "$product.canary-saved" ] || [ ! -s "$product" ]; then
    echo "canary: could not put $product back" >&2
    status=1
  fi
}

status=0
for dir in "$@"; do
  if [ -f "$dir/server/Velmora.DLL" ]; then
    canary "$dir/server/Velmora.DLL" velmora_dll break_dll
    canary "$dir/cli/velmora.exe" velmora_cli break_windows_command
  elif [ -f "$dir/cli/velmora" ]; then
    canary "$dir/cli/velmora" velmora_cli break_command
  else
    echo "canary: $dir has neither Velmora.DLL nor the velmora command" >&2
    status=1
  fi
done
exit $status
