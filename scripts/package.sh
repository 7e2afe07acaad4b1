#!/usr/bin/env bash
# Builds Velmora's deliverables from this checkout into build/packages/:
#   Velmora-VERSION-x86.msi, Velmora-VERSION-x64.msi   installer packages (Windows Installer)
#   Velmora-VERSION-windows.zip                        x86/ and x64/: Velmora.DLL, velmora.exe
#                                                      and the registration-free manifest
#                                                      Ostra.Velmora.manifest
#   Velmora-VERSION-symbols.zip                        x86/ and x64/: the .debug files of
#                                                      the DLL and the command (they ship
#                                                      stripped, linked to these)
#   SHA256SUMS                                         over all of the above
# VERSION is the product's, from project(Velmora VERSION ...) in CMakeLists.txt: three
# fields, major.minor.patch, as Windows Installer compares them; four are refused.
# VELMORA_PACKAGE_VERSION replaces it for the packages only (the tests' second version).
# The Windows builds are made anew (build/package-win32, build/package-win64, without the
# tests). Two runs on the same commit give the same bytes: the images carry no link time,
# and every date in the packages is the commit's (SOURCE_DATE_EPOCH, when set, instead).
#
# Signing (optional): VELMORA_SIGN_CERT and VELMORA_SIGN_KEY name a PEM certificate (chain)
# and its private key; the DLLs, the programs and the packages are then signed with
# osslsigncode (SHA-256). VELMORA_SIGN_TIMESTAMP_URL adds a time stamp from that server.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_JOBS:-$(nproc)}

bash scripts/bootstrap.sh

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
# The build reads it too: the type library's creation date (cmake/widl-reproducible.sh).
export SOURCE_DATE_EPOCH=$epoch
version=${VELMORA_PACKAGE_VERSION:-$(sed -n 's/^project(Velmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)}
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package.sh: the product version '$version' is not major.minor.patch: Windows Installer compares" \
    "three fields and ignores a fourth, so such a package would neither upgrade nor refuse a downgrade" >&2
  exit 2
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "package.sh: note: the work tree has changes that are not committed; they are packaged too" >&2
fi

for preset in win32 win64; do
  dir=build/package-$preset
  rm -rf "$dir"
  echo "== build: $preset ($dir)"
  cmake --preset "$preset" -B "$dir" -DVELMORA_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target Velmora velmora
done

rm -rf build/packages
echo "== packages: Velmora $version"
python3 packaging/build.py all --x86 build/package-win32 --x64 build/package-win64 \
  --version "$version" --epoch "$epoch" --out build/packages
cat build/packages/SHA256SUMS
