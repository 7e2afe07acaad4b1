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

# Under heavy parallel load Wine now and then fails to start a program at all: its
# launcher prints "Application could not be started" and the program never runs. That is
# the launcher failing, not the program, so it is tried again. The program's output is
# kept aside for this and passed on, standard output and standard error, when it ends.
out=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$out" "$errors"' EXIT
for attempt in 1 2 3; do
  status=0
  wine "$@" >"$out" 2>"$errors" || status=$?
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
