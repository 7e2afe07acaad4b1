#!/usr/bin/env bash
# Builds the deliverables twice from the checkout's last commit, in two clones at different
# paths (the second with spaces in it), with scripts/package.sh, and compares every file
# byte for byte; first, package.sh must refuse a product version of four fields:
#   check_two_builds.sh SOURCE_DIR WORK_DIR
# Exit status 0 when both runs wrote the same files with the same bytes. (What is not
# committed in SOURCE_DIR is not part of it: the clones hold the last commit.)
set -euo pipefail
source_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
status=0
git clone -q --no-hardlinks "$source_dir" "$work/first"
if VELMORA_PACKAGE_VERSION=1.1.0.1 bash "$work/first/scripts/package.sh" >"$work/four-fields.log" 2>&1 ||
   ! grep -q "not major.minor.patch" "$work/four-fields.log" || [ -e "$work/first/build/package-win32" ]; then
  echo "FAILED: package.sh did not refuse the version 1.1.0.1 before building:"
  cat "$work/four-fields.log"
  exit 1
fi
for run in first "second at another path"; do
  [ -d "$work/$run" ] || git clone -q --no-hardlinks "$source_dir" "$work/$run"
  if ! VELMORA_JOBS=${VELMORA_JOBS:-4} bash "$work/$run/scripts/package.sh" >"$work/$run.log" 2>&1; then
    echo "FAILED: package.sh ($run) failed; see $work/$run.log"
    tail -20 "$work/$run.log"
    exit 1
  fi
done
first=$work/first/build/packages second="$work/second at another path/build/packages"
listing() { (cd "$1" && find . -type f | sort); }
if [ "$(listing "$first")" != "$(listing "$second")" ]; then
  echo "FAILED: the two runs wrote different files:"
  diff <(listing "$first") <(listing "$second") || true
  status=1
fi
count=0
while read -r file; do
  count=$((count + 1))
  if ! cmp -s "$first/$file" "$second/$file"; then
    echo "FAILED: $file differs between the two builds"
    status=1
  fi
done < <(listing "$first")
for name in Velmora-*-x86.msi Velmora-*-x64.msi Velmora-*-windows.zip Velmora-*-symbols.zip SHA256SUMS; do
  compgen -G "$first/$name" >/dev/null || { echo "FAILED: no $name"; status=1; }
done
if [ "$status" = 0 ]; then
  echo "the two builds wrote the same $count files, byte for byte"
  rm -rf "$work"
fi
exit $status
