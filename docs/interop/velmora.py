#!/usr/bin/env python3
"""Velmora ciphertexts in Python, with the `cryptography` package (Debian: python3-cryptography).

    velmora.py encrypt KEYFILE [CODEPAGE] < text        prints the ciphertext
    velmora.py decrypt KEYFILE [CODEPAGE] < ciphertext  prints the text

As the velmora command: a key file that its group or others can access is refused (chmod
600), and a failure is one line on standard error with its status (2 usage or input, 3 key).
Or, as a module: encrypt(text, setting, codepage) and decrypt(ciphertext, setting, codepage).
Texts are str (UTF-8 on the streams); codepage is the Windows ANSI code page (default 1252);
setting is the CipherKey setting's bytes, of which the first 16 are the AES-128 key.
"""
import base64
import os
import stat
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LIMIT = 4096  # the component's working buffer, in bytes of the code page
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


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


def base64_decode(data: bytes) -> bytes:
    """Base64 read as the component reads it: a space is "+", other bytes outside the
    alphabet are skipped, the first "=" (or zero byte) ends the text, and the bits of an
    unfinished group are dropped; a "=" at the first or second place of a group gives no
    bytes at all."""
    kept = bytearray()
    for byte in data:
        if byte == 0:
            break
        if byte == ord("="):
            if len(kept) % 4 < 2:
                return b""
            break
        byte = ord("+") if byte == ord(" ") else byte
        if byte in ALPHABET:
            kept.append(byte)
    if len(kept) % 4 == 1:
        del kept[-1]  # six bits make no byte
    return base64.b64decode(bytes(kept) + b"=" * (-len(kept) % 4))


def encrypt(text: str, setting: bytes, codepage: int = 1252) -> str:
    data = text.encode(f"cp{codepage}")  # strict: refuses characters the code page lacks
    if len(data) > LIMIT:
        raise ValueError(f"the text is longer than {LIMIT} bytes")
    return base64.b64encode(ecb(data, service_key(setting), True)).decode("ascii")


def decrypt(ciphertext: str, setting: bytes, codepage: int = 1252) -> str:
    # As the component: the ciphertext ends at its first NUL and is read in the code page
    # (Python has no best fit: a character the code page lacks becomes "?", and is skipped).
    data = base64_decode(ciphertext.split("\0", 1)[0].encode(f"cp{codepage}", "replace"))
    if len(data) > LIMIT:
        raise ValueError(f"the ciphertext decodes to more than {LIMIT} bytes")
    text = ecb(data, service_key(setting), False).split(b"\0", 1)[0]  # ends at the first zero byte
    return text.decode(f"cp{codepage}", "replace")


USAGE = "usage: velmora.py encrypt|decrypt KEYFILE [CODEPAGE] < input"


class Refusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def read_key_file(path: str) -> bytes:
    """The setting in a key file that only its owner can access (on POSIX systems)."""
    try:
        with open(path, "rb") as file:
            mode = os.fstat(file.fileno()).st_mode
            if os.name == "posix" and stat.S_IMODE(mode) & 0o077:
                raise Refusal(3, f"the key file '{path}' can be read or changed by others "
                                 f"(mode {stat.S_IMODE(mode):03o}); chmod 600 it")
            return file.read()
    except OSError as error:
        raise Refusal(3, f"cannot read the key file '{path}': {error.strerror}") from None


def main(argv):
    if len(argv) not in (3, 4) or argv[1] not in ("encrypt", "decrypt"):
        raise Refusal(2, USAGE)
    mode, keyfile = argv[1], argv[2]
    if len(argv) == 4 and not argv[3].isdigit():
        raise Refusal(2, f"CODEPAGE is a number, such as 1252 or 949, not '{argv[3]}'")
    codepage = int(argv[3]) if len(argv) == 4 else 1252
    setting = read_key_file(keyfile)
    try:
        service_key(setting)
    except ValueError as error:
        raise Refusal(3, str(error)) from None
    try:
        data = sys.stdin.buffer.read().decode("utf-8")
        if mode == "encrypt":
            out = encrypt(data, setting, codepage).encode("ascii") + b"\n"
        else:
            out = decrypt(data, setting, codepage).encode("utf-8")
    except LookupError:
        raise Refusal(2, f"code page {codepage} is not known here") from None
    except (UnicodeError, ValueError) as error:
        raise Refusal(2, str(error)) from None
    sys.stdout.buffer.write(out)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Refusal as refusal:
        print(f"velmora.py: {refusal}", file=sys.stderr)
        sys.exit(refusal.status)
