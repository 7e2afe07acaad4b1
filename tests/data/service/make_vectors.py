#!/usr/bin/env python3
"""Writes vectors.txt: (key setting, text, ciphertext) triples of the text service.

The ciphertexts are made here independently of our code, with python3-cryptography's
AES-128 in ECB mode and Python's base64: the text's whole 16-byte blocks enciphered one by
one with the setting's first 16 bytes, its last N mod 16 bytes left as they are, all of it
in standard Base64 with padding. Texts are given as Unicode and turned into the bytes of
their code page here (cp1252 or cp949); the published AES vectors are raw bytes.

Run from anywhere: python3 make_vectors.py  (rewrites vectors.txt next to this script);
with --check it only compares, and fails when vectors.txt is not what it would write.
"""
import base64
import os
import random
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = (
    "# CLASS KEY TEXT CIPHERTEXT, one vector a line, fields separated by one space. "
    "CLASS: 1252 or 949 (TEXT is a text's bytes in that ANSI code page) or bytes (raw bytes, "
    "published AES vectors). KEY: the CipherKey setting in hex (only its first 16 bytes take "
    "part). TEXT: hex, - when empty. CIPHERTEXT: Encrypt's Base64 result, - when empty. "
    "Decrypt of CIPHERTEXT gives TEXT up to its first zero byte. Made by make_vectors.py."
)


def encrypt(setting: bytes, text: bytes) -> str:
    encryptor = Cipher(algorithms.AES(setting[:16]), modes.ECB()).encryptor()
    whole = len(text) - len(text) % 16
    body = encryptor.update(text[:whole]) + encryptor.finalize()
    return base64.b64encode(body + text[whole:]).decode("ascii")


# Published AES-128 known answers (FIPS-197 appendices B and C.1, SP 800-38A F.1.1 ECB).
PUBLISHED = [
    ("2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"),
    ("000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"),
    (
        "2b7e151628aed2a6abf7158809cf4f3c",
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
        "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
    ),
]


def main() -> None:
    rng = random.Random(20240601)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    deployment = "".join(rng.choice(letters) for _ in range(256)).encode("ascii")
    sixteen = deployment[:16]
    binary = bytes(rng.choice([b for b in range(1, 256) if b not in (0x0A, 0x0D)]) for _ in range(16))
    keys = [deployment, sixteen, binary, b"VELMORAKEYVELMOR"]

    # Every byte of cp1252 that maps to a character and is not zero.
    cp1252_chars = []
    for b in range(1, 256):
        try:
            cp1252_chars.append(bytes([b]).decode("cp1252"))
        except UnicodeDecodeError:
            pass

    def random_text(n: int) -> str:
        return "".join(rng.choice(cp1252_chars) for _ in range(n))

    texts_1252 = [
        "",
        "a",
        "abc",
        "Velmora",
        "fifteen bytes!!",
        "0123456789abcdef",
        "0123456789abcdefg",
        "The quick brown fox jumps over",
        "The quick brown fox jumps over!!",
        "The quick brown fox jumps over the",
        "Gr\u00fc\u00dfe aus K\u00f6ln \u2013 10 \u20ac, \u00e0 bient\u00f4t",
        "line one\r\nline two\ttabbed",
    ]
    texts_1252 += [random_text(n) for n in (47, 48, 49, 100, 1000, 4095, 4096)]
    texts_949 = ["\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8", "\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8 \uc554\ud638\ud654 \uc2dc\ud5d8"]

    lines = [HEADER]
    for key_hex, plain_hex, cipher_hex in PUBLISHED:
        key, plain = bytes.fromhex(key_hex), bytes.fromhex(plain_hex)
        produced = encrypt(key, plain)
        assert base64.b64decode(produced) == bytes.fromhex(cipher_hex), "AES oracle disagrees with a published vector"
        lines.append(f"bytes {key_hex} {plain_hex} {produced}")
        # The same blocks followed by a tail that must stay in the clear.
        tail = plain + b"tail!"
        lines.append(f"bytes {key_hex} {tail.hex()} {encrypt(key, tail)}")

    for i, text in enumerate(texts_1252):
        key = keys[i % len(keys)]
        data = text.encode("cp1252")
        lines.append(f"1252 {key.hex()} {data.hex() or '-'} {encrypt(key, data) or '-'}")
    for text in texts_949:
        data = text.encode("cp949")
        lines.append(f"949 {deployment.hex()} {data.hex()} {encrypt(deployment, data)}")

    content = "\n".join(lines) + "\n"
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.txt")
    if "--check" in sys.argv[1:]:
        with open(path, newline="") as f:
            if f.read() != content:
                sys.exit(f"{path} is not current: run make_vectors.py")
        return
    with open(path, "w", newline="\n") as f:
        f.write(content)


if __name__ == "__main__":
    main()
