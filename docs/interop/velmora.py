#!/usr/bin/env python3
"""Velmora ciphertexts in Python, with the `cryptography` package (Debian: python3-cryptography).

    velmora.py encrypt KEYFILE [CODEPAGE] < text        prints the ciphertext
    velmora.py decrypt KEYFILE [CODEPAGE] < ciphertext  prints the text

or, as a module: encrypt(text, setting, codepage) and decrypt(ciphertext, setting, codepage).
Texts are str (UTF-8 on the streams); codepage is the Windows ANSI code page (default 1252);
setting is the CipherKey setting's bytes, of which the first 16 are the AES-128 key.
"""
import base64
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LIMIT = 4096  # the component's working buffer, in bytes of the code page


def service_key(setting: bytes) -> bytes:
    """The first 16 bytes of the setting (a final LF or CRLF is not part of it)."""
    if setting.endswith(b"\n"):
        setting = setting[:-2] if setting.endswith(b"\r\n") else setting[:-1]
    if len(setting) < 16:
        raise ValueError("the key setting has fewer than 16 bytes")
    return setting[:16]


def ecb(data: bytes, key: bytes, encrypt: bool) -> bytes:
    """AES-128 on the whole 16-byte blocks, each on its own; the tail stays in the clear."""
    whole = len(data) // 16 * 16
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    context = cipher.encryptor() if encrypt else cipher.decryptor()
    return context.update(data[:whole]) + context.finalize() + data[whole:]


def encrypt(text: str, setting: bytes, codepage: int = 1252) -> str:
    data = text.encode(f"cp{codepage}")  # strict: refuses characters the code page lacks
    if len(data) > LIMIT:
        raise ValueError(f"the text is longer than {LIMIT} bytes")
    return base64.b64encode(ecb(data, service_key(setting), True)).decode("ascii")


def decrypt(ciphertext: str, setting: bytes, codepage: int = 1252) -> str:
    # The component reads a space as "+" and skips other characters outside the alphabet.
    data = base64.b64decode(ciphertext.replace(" ", "+").encode("ascii", "ignore"))
    if len(data) > LIMIT:
        raise ValueError(f"the ciphertext decodes to more than {LIMIT} bytes")
    text = ecb(data, service_key(setting), False).split(b"\0", 1)[0]  # ends at the first zero byte
    return text.decode(f"cp{codepage}", "replace")


def main(argv):
    mode, keyfile = argv[1], argv[2]
    codepage = int(argv[3]) if len(argv) > 3 else 1252
    with open(keyfile, "rb") as file:
        setting = file.read()
    data = sys.stdin.buffer.read().decode("utf-8")
    if mode == "encrypt":
        sys.stdout.buffer.write(encrypt(data, setting, codepage).encode("ascii") + b"\n")
    else:
        sys.stdout.buffer.write(decrypt(data, setting, codepage).encode("utf-8"))


if __name__ == "__main__":
    main(sys.argv)
