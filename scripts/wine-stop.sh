#!/usr/bin/env bash
# Stops the wineserver of a private prefix: wine-stop.sh PREFIX
prefix=$(realpath -m "$1")
[ -d "$prefix" ] || exit 0
WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1 || true
