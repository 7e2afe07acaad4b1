#!/bin/sh
# velmora.exe under Wine as the rekey suites run a command: their VELMORA_EXE names this
# script, and each run of it becomes the Windows program itself (every step an exec, see
# wine-run.sh --exec), so that the process a test starts, and kills, is velmora.exe.
#   VELMORA_WINE_RUN      scripts/wine-run.sh
#   VELMORA_TEST_PREFIX   the suite's own prefix, its session started by the suite's fixture
#   VELMORA_WINE_PROGRAM  velmora.exe
#   VELMORA_WINE_LOADER   --wine64 for a 64-bit program, else empty
# The tests name files by their Unix paths (/tmp/...): Wine takes a path that begins with
# "/" as a Unix one (\??\unix\...), whatever the current drive, and the drivers, Linux
# programs, get the connection string's paths as they are.
# shellcheck disable=SC2086 # the loader option is one word or none
exec "$VELMORA_WINE_RUN" --exec $VELMORA_WINE_LOADER "$VELMORA_TEST_PREFIX" "$VELMORA_WINE_PROGRAM" "$@"
