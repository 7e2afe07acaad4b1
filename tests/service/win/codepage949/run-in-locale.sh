#!/usr/bin/env bash
# Runs a Windows test program under Wine with a Unix locale that sets the ANSI code page:
#   run-in-locale.sh LOCPATH LANG PREFIX PROGRAM [ARGS...]
# The prefix is the locale's own (its wineserver must start with the same environment); the
# wineserver is stopped afterwards, since nothing else uses that prefix.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../../../scripts
export LOCPATH=$1 LANG=$2 LC_ALL=$2
prefix=$3
shift 3
"$scripts/wine-run.sh" "$prefix" "$@"
status=$?
"$scripts/wine-stop.sh" "$prefix"
exit $status
