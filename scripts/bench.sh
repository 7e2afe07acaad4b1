#!/usr/bin/env bash
# Runs every benchmark side by side with the established implementations (OpenSSL,
# Nettle, libmcrypt, Python's cryptography) and prints one table of ratios, ours / theirs,
# each figure the median of several repetitions. Ratios pair figures of one process.
#
#   scripts/bench.sh            the full run (about five minutes)
#   scripts/bench.sh --smoke    each benchmark once, for a moment, so that they keep
#                               building and running (scripts/bench-smoke.sh); no speed
#                               is asserted, but a benchmark whose self-check fails stops it
#
# Environment:
#   VELMORA_BENCH_BUILD        native build folder (default build/bench)
#   VELMORA_BENCH_WIN_BUILD    Windows x86 build folder of the COM benchmark (build/bench-win32)
#   VELMORA_BENCH_WIN64_BUILD  Windows x64 build folder of the COM benchmark (build/bench-win64)
#   VELMORA_BENCH_REPETITIONS  repetitions of each benchmark (5)
#   VELMORA_BENCH_MIN_TIME     seconds of each repetition (0.2)
#   VELMORA_BENCH_WINE=0       leave out the COM benchmark under Wine
#   VELMORA_BENCH_CPU          pin every benchmark to this CPU (taskset)
#   VELMORA_BENCH_PYTHON       the Python with Debian's python3-cryptography (/usr/bin/python3)
#   VELMORA_BENCH_REKEY=0      leave out rekey on PostgreSQL (bench/rekey_postgres.py)
#   VELMORA_BENCH_PREBUILT=1   the build folders above are configured already, with the
#                              benchmarks on (scripts/test.sh's own: its smoke run reuses
#                              them): they are built, not configured again
# The results (JSON, the table as text and Markdown) are left in BUILD/results, and charts
# of them (SVG, bench/charts.py) in BUILD/results/charts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
smoke=0
[ "${1:-}" = --smoke ] && smoke=1

absolute() { case $1 in /*) echo "$1" ;; *) echo "$root/$1" ;; esac; }
build=$(absolute "${VELMORA_BENCH_BUILD:-build/bench}")
winbuild=$(absolute "${VELMORA_BENCH_WIN_BUILD:-build/bench-win32}")
win64build=$(absolute "${VELMORA_BENCH_WIN64_BUILD:-build/bench-win64}")
jobs=${VELMORA_JOBS:-$(nproc)}
python=${VELMORA_BENCH_PYTHON:-/usr/bin/python3}
if [ $smoke = 1 ]; then
  reps=1 min_time=0.001 lines=2000 runs=2 warmup=0
else
  reps=${VELMORA_BENCH_REPETITIONS:-5} min_time=${VELMORA_BENCH_MIN_TIME:-0.2} lines=100000 runs=10 warmup=2
fi
pin=()
[ -n "${VELMORA_BENCH_CPU:-}" ] && pin=(taskset -c "$VELMORA_BENCH_CPU")
results=$build/results
rm -rf "$results"
mkdir -p "$results"

quiet() {  # quiet LOG COMMAND...: the command's output only when it fails
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: failed: $*" >&2
    exit 1
  fi
}

# Native build with the product's own flags (the bench preset: RelWithDebInfo, -O2), benchmarks on.
prebuilt=${VELMORA_BENCH_PREBUILT:-0}
echo "== build: $build"
[ "$prebuilt" = 1 ] || quiet "$build.configure.log" cmake --preset bench -B "$build"
quiet "$build.build.log" cmake --build "$build" -j "$jobs"
bin=$build/bench

# Nettle's T-table code for every run; its fat library says which code it picked.
export NETTLE_FAT_OVERRIDE=none
if ! NETTLE_FAT_VERBOSE=1 "$bin/velmora_bench_aes" --benchmark_list_tests=true 2>&1 >/dev/null |
    grep -q "not using aes instructions"; then
  echo "bench: warning: Nettle did not confirm its T-table code (NETTLE_FAT_OVERRIDE=none)" >&2
fi

gbench() {  # gbench NAME PROGRAM [VAR=VALUE...] [-- PROGRAM ARGUMENTS...]
  local name=$1 program=$2
  shift 2
  local vars=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift && args=("$@")
  echo "== $name"
  env -u OPENSSL_ia32cap "${vars[@]}" "${pin[@]}" "$bin/$program" \
    --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "${args[@]}" >"$results/$name.txt" 2>&1
}

vpaes=OPENSSL_ia32cap="~0x200000200000000"   # AES-NI masked: OpenSSL's vector-permute code
integer=OPENSSL_ia32cap="~0x200020200000000" # SSSE3 masked too: OpenSSL's integer code
gbench aes-aesni velmora_bench_aes
gbench aes-vpaes velmora_bench_aes "$vpaes" -- --benchmark_filter='/(ours|openssl)'
gbench aes-integer velmora_bench_aes "$integer" -- --benchmark_filter='/(ours|openssl)'
gbench wide velmora_bench_wide
gbench base64 velmora_bench_base64
gbench service-aesni velmora_bench_service
gbench service-vpaes velmora_bench_service "$vpaes"

# Heap allocations per call: valgrind's count for 2N calls less that for N calls.
if command -v valgrind >/dev/null; then
  echo "== allocations"
  allocs() {  # allocs OPERATION BYTES CALLS
    valgrind --tool=memcheck "$bin/velmora_bench_probe" "$@" 2>&1 >/dev/null |
      sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
  }
  n=200
  for probe in "cipher 4096 CBlockCipher: ExpandKey and EncipherBuffer" \
               "encode 4096 Base64Encode" "decode 4096 Base64Decode" \
               "encrypt 4096 EncryptText (codec result and the returned string)" \
               "decrypt 4096 DecryptText (codec result and the returned string)"; do
    read -r op bytes what <<<"$probe"
    a=$(allocs "$op" "$bytes" $n)
    b=$(allocs "$op" "$bytes" $((2 * n)))
    echo "$what, $bytes bytes: $(((b - a) / n))" >>"$results/allocs.txt"
  done
else
  echo "bench: valgrind not found; allocation counts left out" >&2
fi

# The velmora command against the Python script doing the same job, whole processes.
echo "== lines"
work=$build/lines
mkdir -p "$work"
"$python" - "$lines" >"$work/texts.txt" <<'PY'
import random, sys
random.seed(20061)
alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_@#"
for _ in range(int(sys.argv[1])):
    print("".join(random.choice(alphabet) for _ in range(random.randint(1, 40))))
PY
printf 'BENCHMARKKEYABCDEFGHIJKLMNOPQRSTUVWXYZ' >"$work/key"
chmod 600 "$work/key"
velmora=$build/cli/velmora
opponent=$root/bench/lines_encrypt.py
quiet "$work/velmora.log" sh -c '"$1" encrypt --lines --key-file "$2" <"$3" >"$4"' sh \
  "$velmora" "$work/key" "$work/texts.txt" "$work/velmora.out"
if "$python" -c "import cryptography" 2>/dev/null; then
  quiet "$work/python.log" sh -c '"$1" "$2" "$3" <"$4" >"$5"' sh \
    "$python" "$opponent" "$work/key" "$work/texts.txt" "$work/python.out"
  if ! cmp -s "$work/velmora.out" "$work/python.out"; then
    echo "bench: the velmora command and the Python script disagree" >&2
    exit 1
  fi
  q() { printf '%q ' "$@"; }
  quiet "$work/hyperfine.log" "${pin[@]}" hyperfine --style none --warmup "$warmup" --runs "$runs" \
    --export-json "$results/lines.json" \
    -n "lines.encrypt/ours/$lines" "$(q "$velmora" encrypt --lines --key-file "$work/key") < $(q "$work/texts.txt") > /dev/null" \
    -n "lines.encrypt/python-cryptography/$lines" "$(q "$python" "$opponent" "$work/key") < $(q "$work/texts.txt") > /dev/null"
else
  echo "bench: $python has no cryptography module; the --lines comparison is left out" >&2
fi

# The COM benchmark under Wine (x86, the reference target), in the build's own prefix.
if [ "${VELMORA_BENCH_WINE:-1}" != 0 ] && command -v wine >/dev/null; then
  echo "== com (Wine, x86): $winbuild"
  [ "$prebuilt" = 1 ] ||
    quiet "$winbuild.configure.log" cmake --preset win32 -B "$winbuild" -DVELMORA_TESTS=OFF -DVELMORA_WIN_BENCH=ON
  quiet "$winbuild.build.log" cmake --build "$winbuild" -j "$jobs" --target velmora_com_bench
  prefix=$winbuild/wineprefix-bench
  trap 'scripts/wine-stop.sh "$prefix"' EXIT
  smoke_arg=()
  [ $smoke = 1 ] && smoke_arg=(--smoke)
  "${pin[@]}" scripts/wine-run.sh "$prefix" "$winbuild/bench/velmora_com_bench.exe" "${smoke_arg[@]}" \
    "Z:$results/com.json" | tee "$results/com.txt"

  # The same program built for x64, in Wine's 64-bit loader: its service edge is the figure
  # the x86 DLL's Encrypt is held against. Its rows are renamed com64.* for the report.
  echo "== com (Wine, x64): $win64build"
  [ "$prebuilt" = 1 ] ||
    quiet "$win64build.configure.log" cmake --preset win64 -B "$win64build" -DVELMORA_TESTS=OFF -DVELMORA_WIN_BENCH=ON
  quiet "$win64build.build.log" cmake --build "$win64build" -j "$jobs" --target velmora_com_bench
  prefix64=$win64build/wineprefix-bench
  trap 'scripts/wine-stop.sh "$prefix"; scripts/wine-stop.sh "$prefix64"' EXIT
  "${pin[@]}" scripts/wine-run.sh --wine64 "$prefix64" "$win64build/bench/velmora_com_bench.exe" \
    "${smoke_arg[@]}" "Z:$win64build/com64.raw.json" | sed 's/^com\.encrypt/com64.encrypt/' | tee "$results/com64.txt"
  sed 's#"com\.encrypt/#"com64.encrypt/#g' "$win64build/com64.raw.json" >"$results/com64.json"
fi

# ---- rekey on PostgreSQL (bench/rekey_postgres.py; kept with the scan and rekey commands) ----
# velmora rekey against the same batches of UPDATE without cryptography, in a PostgreSQL
# server that the script starts and removes itself, then rekey's rows a second by --jobs and
# by --batch (for the charts): 100,000 rows (the smoke run: 2,000 and two points a series).
# VELMORA_BENCH_REKEY=0 leaves it out.
if [ "${VELMORA_BENCH_REKEY:-1}" != 0 ]; then
  echo "== rekey (PostgreSQL)"
  if [ $smoke = 1 ]; then
    rekey_size=(2000 --by-jobs 1,4 --by-batch 250,1000)
  else
    rekey_size=(100000 --by-jobs 1,2,4,8 --by-batch 100,250,1000,4000,10000)
  fi
  "$python" bench/rekey_postgres.py "$build" "${rekey_size[@]}" --json "$results/rekey.json" |
    tee "$results/rekey.txt"
fi
# ---- end of rekey on PostgreSQL ----

# ---- rekey over standard input (bench/rekey_stream.py): peak memory and time against
# decrypt --lines over the same input: 2,000,000 lines (the smoke run: 20,000).
echo "== rekey (--lines)"
stream_lines=2000000
[ $smoke = 1 ] && stream_lines=20000
"$python" bench/rekey_stream.py "$build/cli/velmora" "$stream_lines" | tee "$results/rekey_stream.txt"

# ---- rekey on SQLite (bench/rekey_sqlite.py): against one set-based UPDATE of the same new
# values: 100,000 rows (the smoke run: 2,000).
echo "== rekey (SQLite)"
sqlite_rows=100000
[ $smoke = 1 ] && sqlite_rows=2000
"$python" bench/rekey_sqlite.py "$build/cli/velmora" "$sqlite_rows" | tee "$results/rekey_sqlite.txt"

echo
report=()
[ $smoke = 1 ] && report=(--no-goals)
"$python" bench/report.py "$results" --markdown "${report[@]}" >"$results/table.md"
"$python" bench/report.py "$results" "${report[@]}" | tee "$results/table.txt"

echo
echo "== charts"
"$python" bench/charts.py "$results" "$results/charts"
