#!/usr/bin/env bash
# The canary stage: proves that the tests which run a product can fail, by running them
# once more against a deliberately broken product, where every one of them must fail.
#   canary.sh BUILD_DIR...
# A Windows build folder: its Velmora.DLL becomes an empty file and every test labelled
# velmora_dll runs against it. The native build folder: its velmora command becomes a
# program that prints nothing and exits 0, and every test labelled velmora_cli runs
# against it. The product is put back afterwards, with its time stamp, on every way out.
# The stage fails when any such test passes, when a folder has no such tests, or when a
# product cannot be put back. Run it after the build folders' own suites have passed.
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

status=0
for dir in "$@"; do
  if [ -f "$dir/server/Velmora.DLL" ]; then
    product=$dir/server/Velmora.DLL label=velmora_dll
    cp -p "$product" "$product.canary-saved"
    saved+=("$product")
    : >"$product"
  elif [ -f "$dir/cli/velmora" ]; then
    product=$dir/cli/velmora label=velmora_cli
    cp -p "$product" "$product.canary-saved"
    saved+=("$product")
    printf '#!/bin/sh\nexit 0\n' >"$product"
  else
    echo "canary: $dir has neither Velmora.DLL nor the velmora command" >&2
    status=1
    continue
  fi
  echo "== canary: $dir, the tests labelled $label against a broken $(basename "$product")"
  junit=$(realpath -m "$dir")/canary-$label.xml
  ctest --test-dir "$dir" -L "$label" -j "$jobs" --output-junit "$junit" >"$dir/canary-$label.log" 2>&1 || true
  check_all_failed "$dir" "$junit" "$label" || { status=1; echo "canary: see $dir/canary-$label.log" >&2; }
  restore
  if [ -e "$product.canary-saved" ] || [ ! -s "$product" ]; then
    echo "canary: could not put $product back" >&2
    status=1
  fi
done
exit $status
