#!/usr/bin/env bash
# Runs a Windows program under Wine in the given private prefix:
#   wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is created on first use (under a lock, so parallel tests share one
# creation), and a persistent wineserver is started so that each program starts fast.
set -euo pipefail
prefix=$(realpath -m "$1"); shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/.velmora-ready" ]; then
  (
    flock 9
    if [ ! -f "$prefix/.velmora-ready" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.velmora-ready"
    fi
  ) 9>"$prefix.lock"
fi
# Keep one wineserver for the prefix, and let the session's own background processes
# (services, device manager) start here with no inherited output: a test runner that
# waits for the end of a program's output would otherwise wait for them too.
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
exec wine "$@"
