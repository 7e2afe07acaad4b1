#!/usr/bin/env bash
# Stops the wineserver of a private prefix: wine-stop.sh PREFIX
# A program of the prefix that is still ending may start a server again just as the first
# one goes, so the kill is repeated, and no wait is without a bound.
prefix=$(realpath -m "$1")
[ -d "$prefix" ] || exit 0
export WINEPREFIX=$prefix
for attempt in 1 2 3 4 5; do
  wineserver -k >/dev/null 2>&1 || true
  if timeout 20 wineserver -w >/dev/null 2>&1; then
    exit 0
  fi
done
echo "wine-stop: the wineserver of $prefix did not stop" >&2
exit 0
