#!/usr/bin/env bash
# The main job: builds the native preset and shows the velmora command at work, enciphering
# and deciphering sample texts under a demonstration key that this script makes itself.
# Each step is a function, so that more demonstrations (the DLL under Wine) can join them.
set -euo pipefail
cd "$(dirname "$0")/.."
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

build_native
make_demo_key
demo_command
echo "== demo: done"
