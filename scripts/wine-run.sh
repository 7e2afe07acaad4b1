#!/usr/bin/env bash
# Runs a Windows program under Wine in the given private prefix:
#   wine-run.sh [--exec] [--wine64] PREFIX PROGRAM [ARGS...]
# --wine64 starts it with Wine's 64-bit loader. Needed for a 64-bit program named by its
# Windows path, such as C:\windows\system32\cscript.exe: the default loader is the 32-bit
# one, in which system32 is the 32-bit folder, so it would start the 32-bit program.
#
# --exec replaces this script with Wine's loader, which in turn becomes the Windows program
# (each step an exec), so that the caller's process id is the program's own: a signal sent
# to it (a kill) reaches the program itself. Its output is then not held back, and a
# launcher that fails is not tried again (see the end). The prefix's session is started
# here only when this call started its wineserver; a caller that runs many programs starts
# it once before (wine-run.sh PREFIX cmd /c exit), as the tests' fixtures do.
#
# The prefix is made on first use (under a lock, so parallel tests share one creation) as a
# copy of one pristine template prefix that shares the template's Wine system folders
# (system32, syswow64: over a gigabyte, never written by the tests) through hard links, so
# that each further prefix costs a few megabytes instead of 1.3 GB. The template is
# build/wineprefix-template of this checkout, or VELMORA_WINE_TEMPLATE. A persistent
# wineserver is started so that each program starts fast.
#
# PROGRAM must be a Windows program: Wine starts a Linux program detached and returns 0 at
# once, whatever the program does, so a Linux file given here is refused (exit 125).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
loader=wine
exec_mode=0
if [ "${1:-}" = --exec ]; then
  shift
  exec_mode=1
fi
if [ "${1:-}" = --wine64 ]; then
  shift
  loader=/usr/lib/wine/wine64
  [ -x "$loader" ] || loader=$(command -v wine64 || true)
  [ -n "$loader" ] || { echo "wine-run: Wine's 64-bit loader is not installed" >&2; exit 125; }
fi
prefix=$(realpath -m "$1"); shift
program=${1:?usage: wine-run.sh [--exec] [--wine64] PREFIX PROGRAM [ARGS...]}
if [ -f "$program" ] && [ "$(head -c 2 "$program")" != MZ ]; then
  echo "wine-run: $program is not a Windows program; Wine would start it detached and report success" >&2
  exit 125
fi
template=$(realpath -m "${VELMORA_WINE_TEMPLATE:-$here/../build/wineprefix-template}")
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# Makes PREFIX with wineboot and waits until its wineserver has written everything out.
boot_prefix() {
  WINEPREFIX=$1 wineboot -i >/dev/null 2>&1
  WINEPREFIX=$1 wineserver -w
}

# Makes PREFIX as a copy of the template: everything copied but the system folders, which
# are hard links to the template's files. Fails (and leaves nothing) where that cannot be
# done, for example on another file system.
copy_template() {
  local target=$1 partial=$1.partial folder
  rm -rf "$partial"
  mkdir -p "$partial"
  tar -C "$template" --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/syswow64 \
    --exclude=./.velmora-template-ready -cf - . | tar -C "$partial" -xf - || { rm -rf "$partial"; return 1; }
  for folder in system32 syswow64; do
    if [ -d "$template/drive_c/windows/$folder" ]; then
      cp -al "$template/drive_c/windows/$folder" "$partial/drive_c/windows/" 2>/dev/null ||
        { rm -rf "$partial"; return 1; }
    fi
  done
  rm -rf "$target"
  mv "$partial" "$target"
}

if [ ! -f "$prefix/.velmora-ready" ]; then
  mkdir -p "$(dirname "$prefix")" "$(dirname "$template")"
  (
    flock 9
    if [ ! -f "$prefix/.velmora-ready" ]; then
      if [ "$prefix" != "$template" ]; then
        (
          flock 8
          if [ ! -f "$template/.velmora-template-ready" ]; then
            boot_prefix "$template"
            touch "$template/.velmora-template-ready"
          fi
        ) 8>"$template.lock"
      fi
      if [ "$prefix" = "$template" ] || ! copy_template "$prefix"; then
        boot_prefix "$prefix"
      fi
      touch "$prefix/.velmora-ready"
    fi
  ) 9>"$prefix.lock"
fi
export WINEPREFIX=$prefix
if [ "$exec_mode" = 1 ]; then
  # wineserver -p exits with status 2 when the prefix's server runs already, and with 0
  # when it started one; only then is the session not up yet.
  server=0
  wineserver -p >/dev/null 2>&1 </dev/null || server=$?
  [ "$server" = 0 ] && { wine cmd /c exit >/dev/null 2>&1 </dev/null || true; }
  exec "$loader" "$@"
fi
# Keep one wineserver for the prefix, and let the session's own background processes
# (services, device manager) start here with no inherited output: a test runner that
# waits for the end of a program's output would otherwise wait for them too.
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null || true

# Under heavy parallel load Wine now and then fails to start a program at all: its
# launcher prints "Application could not be started" and the program never runs. That is
# the launcher failing, not the program, so it is tried again. The program's output is
# kept aside for this and passed on, standard output and standard error, when it ends.
out=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$out" "$errors"' EXIT
for attempt in 1 2 3; do
  status=0
  "$loader" "$@" >"$out" 2>"$errors" || status=$?
  if [ "$status" != 0 ] && grep -qs "Application could not be started" "$out" "$errors"; then
    echo "wine-run: the launcher could not start $1 (attempt $attempt); trying again" >&2
    sleep 1
    continue
  fi
  break
done
cat "$out"
cat "$errors" >&2
exit "$status"
