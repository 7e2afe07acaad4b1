#!/usr/bin/env bash
# Installs, as root on Debian 12, everything the build and the tests need.
# Does nothing when it is all there already.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev llvm
  googletest libgtest-dev libbenchmark-dev
  wine wine32:i386 wine64 libwine-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
  icoutils binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  locales openssl python3 python3-cryptography php-cli mono-mcs mono-runtime libmono-i18n4.0-all
  libssl-dev nettle-dev libmcrypt-dev valgrind hyperfine time python3-matplotlib
  wixl msitools osslsigncode zip
  unixodbc unixodbc-dev odbcinst libsqliteodbc postgresql odbc-postgresql
  # The 32-bit velmora.exe reaches the databases through Wine's ODBC, which hands its calls
  # to the 32-bit unixODBC and drivers.
  libodbc2:i386 libodbcinst2:i386 libsqliteodbc:i386 odbc-postgresql:i386
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_arch=1
else
  need_arch=0
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "$need_arch" = 0 ] && [ "${#missing[@]}" = 0 ]; then
  echo "bootstrap: everything is installed"
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "bootstrap: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
[ "$need_arch" = 1 ] && dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "bootstrap: installed ${missing[*]}"
