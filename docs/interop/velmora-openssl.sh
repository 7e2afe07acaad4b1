#!/usr/bin/env bash
# Velmora ciphertexts with OpenSSL's command line, iconv and coreutils.
#   velmora-openssl.sh encrypt KEYFILE [CODEPAGE] < text        prints the ciphertext
#   velmora-openssl.sh decrypt KEYFILE [CODEPAGE] < ciphertext  prints the text
# Texts are UTF-8; CODEPAGE is the Windows ANSI code page (default 1252). KEYFILE holds
# the CipherKey setting, of which the first 16 bytes are the AES-128 key.
# Caution: openssl enc takes the key on its command line (-K), where other users of the
# machine can see it while it runs; use this only where no one else can.
# As the velmora command: a key file that its group or others can access is refused (chmod
# 600), and a failure is one line on standard error with its status (2 usage or input, 3 key).
set -euo pipefail
fail() { echo "velmora-openssl.sh: $2" >&2; exit "$1"; }
case $# in 2|3) ;; *) fail 2 "usage: velmora-openssl.sh encrypt|decrypt KEYFILE [CODEPAGE] < input" ;; esac
mode=$1 keyfile=$2 codepage=${3:-1252}
case $mode in encrypt|decrypt) ;; *) fail 2 "usage: velmora-openssl.sh encrypt|decrypt KEYFILE [CODEPAGE] < input" ;; esac
case $codepage in ''|*[!0-9]*) fail 2 "CODEPAGE is a number, such as 1252 or 949, not '$codepage'" ;; esac
[ -f "$keyfile" ] && [ -r "$keyfile" ] || fail 3 "cannot read the key file '$keyfile'"
perms=$(stat -c %a "$keyfile")
[ $((8#$perms & 8#077)) = 0 ] || fail 3 "the key file '$keyfile' can be read or changed by others (mode $perms); chmod 600 it"

# The setting without a final LF or CRLF must have at least 16 bytes.
size=$(wc -c < "$keyfile")
case $(tail -c 2 "$keyfile" | od -An -tx1 | tr -d ' \n') in
  0d0a) size=$((size - 2)) ;;
  *0a) size=$((size - 1)) ;;
esac
[ "$size" -ge 16 ] || fail 3 "the key setting has fewer than 16 bytes"
key=$(head -c 16 "$keyfile" | od -An -v -tx1 | tr -d ' \n')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Electronic codebook on the whole 16-byte blocks of file $1; the last (size mod 16)
# bytes are copied in the clear. The other arguments go to openssl enc (-e or -d).
ecb() {
  local file=$1 whole
  shift
  whole=$(( $(wc -c < "$file") / 16 * 16 ))
  head -c "$whole" "$file" | openssl enc "$@" -aes-128-ecb -nopad -K "$key"
  tail -c +$((whole + 1)) "$file"
}

# Base64 read as the component reads it, from standard input: a space is "+", other
# bytes outside the alphabet are skipped, the first "=" (or zero byte) ends the text, and
# the bits of an unfinished group are dropped; a "=" at the first or second place of a
# group gives no bytes at all.
base64_decode() {
  local kept
  kept=$(head -z -n 1 | tr -d '\0' | tr ' ' '+' | LC_ALL=C tr -cd 'A-Za-z0-9+/=')
  case $kept in
    *=*) kept=${kept%%=*}; [ $((${#kept} % 4)) -ge 2 ] || return 0 ;;
  esac
  [ $((${#kept} % 4)) != 1 ] || kept=${kept%?}   # six bits make no byte
  while [ $((${#kept} % 4)) != 0 ]; do kept="$kept="; done
  [ -z "$kept" ] || printf '%s' "$kept" | openssl base64 -d -A
}

case $mode in
  encrypt)
    # iconv refuses a character the code page lacks, and a code page it does not know.
    iconv -f UTF-8 -t "CP$codepage" > "$work/text" 2>/dev/null ||
      fail 2 "the text is not UTF-8, or code page $codepage cannot hold it (or is not known here)"
    [ "$(wc -c < "$work/text")" -le 4096 ] || fail 2 "the text is longer than 4096 bytes"
    ecb "$work/text" -e > "$work/cipher"
    openssl base64 -A < "$work/cipher"
    echo
    ;;
  decrypt)
    # As the component, the ciphertext is read in the code page (iconv has no best fit:
    # -c drops a character the code page lacks), then as Base64.
    { iconv -c -f UTF-8 -t "CP$codepage" || true; } | base64_decode > "$work/cipher"
    # The text ends at the first zero byte of the deciphered bytes.
    ecb "$work/cipher" -d | head -z -n 1 | tr -d '\0' | iconv -f "CP$codepage" -t UTF-8
    ;;
esac
