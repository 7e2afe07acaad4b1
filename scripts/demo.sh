#!/usr/bin/env bash
# The main job: builds the native preset and shows the velmora command at work, enciphering
# and deciphering sample texts under a demonstration key that this script makes itself;
# then builds Velmora.DLL for Windows x86 and uses it as a Windows machine would, under Wine:
# registered with regsvr32 in a private prefix, the same key written with `velmora key set`,
# and a VBScript client creating "Ostra.Velmora" by name. It ends by unregistering the DLL
# and stopping that prefix's wineserver.
# Each step is a function. Installs what it needs first (scripts/bootstrap.sh, quick when
# everything is there).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=${VELMORA_JOBS:-$(nproc)}
demo_dir=build/demo
key_file=$demo_dir/demo.key

build_native() {
  echo "== build: native"
  cmake --preset native >/dev/null
  cmake --build --preset native -j "$jobs"
}

# A random setting like those of deployments (256 upper-case letters; the first 16 are the
# key), in a file that only its owner may read. A new one on every run.
make_demo_key() {
  mkdir -p "$demo_dir"
  chmod 700 "$demo_dir"
  rm -f "$key_file"
  # tr ends by SIGPIPE once head has its 256 letters; that is not a failure.
  (umask 077 && { LC_ALL=C tr -dc 'A-Z' < /dev/urandom || true; } | head -c 256 > "$key_file")
  chmod 600 "$key_file"
  echo "== demonstration key: $key_file (mode 600, 256 random letters)"
}

# Enciphers and deciphers one text with the velmora command; fails unless it comes back.
show_round_trip() {
  local velmora=$1 codepage=$2 text=$3 cipher back
  cipher=$("$velmora" --key-file "$key_file" --codepage "$codepage" encrypt "$text")
  back=$("$velmora" --key-file "$key_file" --codepage "$codepage" decrypt "$cipher")
  printf '  code page %s\n    text:       %s\n    ciphertext: %s\n    decrypted:  %s\n' \
    "$codepage" "$text" "$cipher" "$back"
  [ "$back" = "$text" ] || { echo "demo: the text did not come back" >&2; return 1; }
}

demo_command() {
  local velmora=build/native/cli/velmora
  echo "== the velmora command ($velmora)"
  show_round_trip "$velmora" 1252 "abc"
  show_round_trip "$velmora" 1252 "Grüße aus Köln: 12 € pro Person, bitte."
  show_round_trip "$velmora" 949 "안녕하세요, 세계! 암호화 시연입니다."
  echo "  every line of standard input, with --lines:"
  printf 'first row\nsecond row, longer than a block\n\nfourth row\n' |
    "$velmora" --key-file "$key_file" --lines encrypt | sed 's/^/    /'
}

build_win32() {
  echo "== build: win32"
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j "$jobs" --target Velmora velmora
}

# The DLL in a Wine prefix of the demo's own (created on first use, about ten seconds).
demo_prefix=$PWD/$demo_dir/wineprefix
demo_dll_path=$PWD/build/win32/server/Velmora.DLL
wine_in_prefix() { scripts/wine-run.sh "$demo_prefix" "$@"; }

stop_demo_wine() {
  if [ -f "$demo_prefix/.velmora-ready" ]; then
    wine_in_prefix regsvr32 /u /s "Z:$demo_dll_path" >/dev/null 2>&1 || true
    echo "== unregistered Velmora.DLL; stopping the demo's wineserver"
  fi
  scripts/wine-stop.sh "$demo_prefix"
}

demo_dll() {
  local velmora=$PWD/build/win32/cli/velmora.exe text="Hello from VBScript, 2 blocks and a tail" expected
  trap stop_demo_wine EXIT
  echo "== Velmora.DLL under Wine (prefix $demo_dir/wineprefix)"
  wine_in_prefix regsvr32 /s "Z:$demo_dll_path"
  echo "  registered with: wine regsvr32 /s Velmora.DLL"
  # The same demonstration key as above, as the machine's CipherKey setting.
  wine_in_prefix "$velmora" key set < "$key_file" | sed 's/^/  velmora: /'
  echo "  key written with: velmora key set (from $key_file)"
  echo "  the VBScript client (scripts/demo-client.vbs, run by Wine's 32-bit cscript):"
  local output
  output=$(wine_in_prefix 'C:\windows\syswow64\cscript.exe' //nologo "Z:$PWD/scripts/demo-client.vbs" "$text" | tr -d '\r') || true
  printf '%s\n' "$output" | grep -v '^DEMO OK$'
  [ "$(printf '%s\n' "$output" | tail -n 1)" = "DEMO OK" ] || { echo "demo: the VBScript client failed" >&2; return 1; }
  expected=$(build/native/cli/velmora --key-file "$key_file" encrypt "$text")
  if printf '%s\n' "$output" | grep -qxF "    ciphertext: $expected"; then
    echo "  the velmora command on Linux gives the same ciphertext"
  else
    echo "demo: the DLL and the velmora command disagree" >&2
    return 1
  fi
  stop_demo_wine
  trap - EXIT
}

build_native
make_demo_key
demo_command
build_win32
demo_dll
echo "== demo: done"
