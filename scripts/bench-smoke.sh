#!/usr/bin/env bash
# CI smoke mode of the benchmarks: builds them and runs each once, for a moment, so that
# they keep building and running. No speed is asserted. See scripts/bench.sh.
set -euo pipefail
exec "$(dirname "$0")/bench.sh" --smoke "$@"
