#!/usr/bin/env python3
"""The job of `velmora encrypt --lines`, written with Debian's python3-cryptography.

Reads lines (UTF-8) on standard input and writes one ciphertext per line: the text in
Windows code page 1252, its whole 16-byte blocks enciphered with AES-128 in ECB mode,
the last (length mod 16) bytes left in the clear, the result in Base64. The key is the
first 16 bytes of the key file named on the command line.

It is the opponent of the command in scripts/bench.sh (whole-process timing), written
the way a careful Python programmer would: one cipher context for the whole run, output
collected and written in large pieces.

    lines_encrypt.py KEY_FILE < texts > ciphertexts
"""
import base64
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    with open(sys.argv[1], "rb") as f:
        key = f.read()[:16]
    if len(key) != 16:
        sys.exit("lines_encrypt.py: the key file holds fewer than 16 bytes")
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    update = encryptor.update
    b64 = base64.b64encode
    out = []
    for line in sys.stdin.buffer:
        if line.endswith(b"\n"):
            line = line[:-2] if line.endswith(b"\r\n") else line[:-1]
        text = line.decode("utf-8").encode("cp1252")
        whole = len(text) & ~15
        out.append(b64(update(text[:whole]) + text[whole:]) if whole else b64(text))
        if len(out) >= 4096:
            out.append(b"")
            sys.stdout.buffer.write(b"\n".join(out))
            out = []
    if out:
        out.append(b"")
        sys.stdout.buffer.write(b"\n".join(out))


if __name__ == "__main__":
    main()
