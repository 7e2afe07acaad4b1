#!/usr/bin/env python3
"""Byte-matrix Rijndael, written from the cipher's definition, and the vector files it makes.

The state is a 4 x Nb matrix of bytes, filled column by column (byte n of a block is row
n mod 4 of column n div 4). Rounds: SubBytes, ShiftRows (row r moves left by C_r columns),
MixColumns, AddRoundKey; the last round has no MixColumns. The key expansion is the one
of FIPS-197 section 5.2, run with the block's Nb. Nothing here is table-driven, so that
it checks the word-table cipher object independently.

    rijndael_reference.py            check against FIPS-197, rewrite the generated vectors
    rijndael_reference.py --check    check against FIPS-197 and that the files are current

Paths are relative to this script: ../data/rijndael/.
"""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "rijndael")
FIPS_FILE = os.path.join(DATA, "fips197.txt")
WIDE_FILE = os.path.join(DATA, "wide_blocks.txt")
WRONG_FILE = os.path.join(DATA, "wide_blocks_offsets_123.txt")
AES128_FILE = os.path.join(DATA, "aes128_keys.txt")


# --- GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 ---------------------------------------------

def xtime(a):
    a <<= 1
    return (a ^ 0x11B) if a & 0x100 else a


def gmul(a, b):
    result = 0
    while b:
        if b & 1:
            result ^= a
        a = xtime(a)
        b >>= 1
    return result


def ginv(a):
    # a^254 is the multiplicative inverse (a^255 = 1); 0 maps to 0.
    result = 1
    for _ in range(254):
        result = gmul(result, a)
    return result if a else 0


def affine(b):
    # b'_i = b_i + b_(i+4) + b_(i+5) + b_(i+6) + b_(i+7) + c_i, c = 0x63.
    out = 0
    for i in range(8):
        bit = (b >> i) ^ (b >> ((i + 4) % 8)) ^ (b >> ((i + 5) % 8)) \
            ^ (b >> ((i + 6) % 8)) ^ (b >> ((i + 7) % 8)) ^ (0x63 >> i)
        out |= (bit & 1) << i
    return out


SBOX = [affine(ginv(x)) for x in range(256)]
INV_SBOX = [0] * 256
for _x, _s in enumerate(SBOX):
    INV_SBOX[_s] = _x


# --- The cipher on the byte matrix ------------------------------------------------------

RIJNDAEL_OFFSETS = {4: (0, 1, 2, 3), 6: (0, 1, 2, 3), 8: (0, 1, 3, 4)}


def rounds_for(nk, nb):
    return max(nk, nb) + 6


def expand_key(key, nb):
    """FIPS-197 KeyExpansion with Nb columns; returns Nr + 1 round keys as lists of words,
    a word being a list of 4 bytes (row 0 first)."""
    nk = len(key) // 4
    nr = rounds_for(nk, nb)
    w = [list(key[4 * i:4 * i + 4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, nb * (nr + 1)):
        temp = list(w[i - 1])
        if i % nk == 0:
            temp = temp[1:] + temp[:1]                      # RotWord
            temp = [SBOX[b] for b in temp]                  # SubWord
            temp[0] ^= rcon
            rcon = xtime(rcon)
        elif nk > 6 and i % nk == 4:
            temp = [SBOX[b] for b in temp]
        w.append([a ^ b for a, b in zip(w[i - nk], temp)])
    return [w[r * nb:(r + 1) * nb] for r in range(nr + 1)]


def to_state(block, nb):
    return [[block[4 * c + r] for c in range(nb)] for r in range(4)]


def from_state(state, nb):
    return bytes(state[r][c] for c in range(nb) for r in range(4))


def add_round_key(state, rk):
    for c, word in enumerate(rk):
        for r in range(4):
            state[r][c] ^= word[r]


def sub_bytes(state, box):
    for row in state:
        row[:] = [box[b] for b in row]


def shift_rows(state, offsets, inverse=False):
    nb = len(state[0])
    for r in range(4):
        k = offsets[r] if not inverse else (nb - offsets[r]) % nb
        state[r] = state[r][k:] + state[r][:k]


def mix_columns(state, matrix):
    nb = len(state[0])
    for c in range(nb):
        col = [state[r][c] for r in range(4)]
        for r in range(4):
            state[r][c] = gmul(matrix[0], col[r]) ^ gmul(matrix[1], col[(r + 1) % 4]) \
                ^ gmul(matrix[2], col[(r + 2) % 4]) ^ gmul(matrix[3], col[(r + 3) % 4])


MIX = (2, 3, 1, 1)
INV_MIX = (0x0E, 0x0B, 0x0D, 0x09)


def encipher(key, block, offsets=None):
    nb = len(block) // 4
    offsets = offsets or RIJNDAEL_OFFSETS[nb]
    keys = expand_key(key, nb)
    nr = len(keys) - 1
    state = to_state(block, nb)
    add_round_key(state, keys[0])
    for r in range(1, nr + 1):
        sub_bytes(state, SBOX)
        shift_rows(state, offsets)
        if r != nr:
            mix_columns(state, MIX)
        add_round_key(state, keys[r])
    return from_state(state, nb)


def decipher(key, block, offsets=None):
    nb = len(block) // 4
    offsets = offsets or RIJNDAEL_OFFSETS[nb]
    keys = expand_key(key, nb)
    nr = len(keys) - 1
    state = to_state(block, nb)
    for r in range(nr, 0, -1):
        add_round_key(state, keys[r])
        if r != nr:
            mix_columns(state, INV_MIX)
        shift_rows(state, offsets, inverse=True)
        sub_bytes(state, INV_SBOX)
    add_round_key(state, keys[0])
    return from_state(state, nb)


# --- Vector files ------------------------------------------------------------------------

def read_vectors(path):
    """Lines of 'key plaintext ciphertext' in hex; '#' starts a comment."""
    vectors = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                vectors.append(tuple(bytes.fromhex(field) for field in line))
    return vectors


def pseudo_random(label, n):
    return hashlib.sha256(label.encode()).digest()[:n]


def wide_inputs():
    """Two inputs per pair of key length and block size 24 or 32: the counting pattern of
    FIPS-197's examples, and bytes drawn from SHA-256 of a label."""
    for block in (24, 32):
        for keylen in (16, 24, 32):
            yield bytes(range(keylen)), bytes((0x11 * i) & 0xFF for i in range(block))
            yield (pseudo_random("key %d %d" % (keylen, block), keylen),
                   pseudo_random("block %d %d" % (keylen, block), block))


def aes128_inputs():
    """16-byte keys and blocks, the text service's case, which the cipher object expands on
    a path of its own: all-zero and all-one bytes, then keys and blocks drawn from SHA-256
    of a label."""
    yield bytes(16), bytes(16)
    yield b"\xff" * 16, b"\xff" * 16
    for i in range(30):
        yield pseudo_random("aes128 key %d" % i, 16), pseudo_random("aes128 block %d" % i, 16)


def format_file(title, rows):
    lines = ["# " + t for t in title] + ["# key plaintext ciphertext (hex)"]
    lines += [" ".join(x.hex() for x in row) for row in rows]
    return "\n".join(lines) + "\n"


def generated_files():
    right, wrong = [], []
    for key, plain in wide_inputs():
        cipher = encipher(key, plain)
        assert decipher(key, cipher) == plain
        right.append((key, plain, cipher))
        if len(plain) == 32:
            bad = encipher(key, plain, offsets=(0, 1, 2, 3))
            assert bad != cipher, "offsets 1, 2, 3 must change a 32-byte block's cipher"
            wrong.append((key, plain, bad))
    aes128 = []
    for key, plain in aes128_inputs():
        cipher = encipher(key, plain)
        assert decipher(key, cipher) == plain
        aes128.append((key, plain, cipher))
    made_by = "Generated by tests/cipher/rijndael_reference.py; do not edit."
    return {
        AES128_FILE: format_file([made_by,
                                  "AES-128 (16-byte key and block) under many keys."], aes128),
        WIDE_FILE: format_file([made_by,
                                "Rijndael with 24- and 32-byte blocks, ShiftRows offsets 1,2,3 "
                                "(Nb = 6) and 1,3,4 (Nb = 8)."], right),
        WRONG_FILE: format_file([made_by,
                                 "The same 32-byte blocks enciphered with the wrong ShiftRows "
                                 "offsets 1,2,3: a correct cipher must not give these."], wrong),
    }


def check_fips():
    vectors = read_vectors(FIPS_FILE)
    assert len(vectors) >= 4
    for key, plain, cipher in vectors:
        assert encipher(key, plain) == cipher, "FIPS-197 vector fails: " + key.hex()
        assert decipher(key, cipher) == plain
    # The S-box of FIPS-197 Figure 7 at a few places, and the inverse relation.
    assert (SBOX[0x00], SBOX[0x53], SBOX[0xFF]) == (0x63, 0xED, 0x16)
    assert all(INV_SBOX[SBOX[x]] == x for x in range(256))
    return len(vectors)


def main():
    n = check_fips()
    files = generated_files()
    if "--check" in sys.argv[1:]:
        stale = [p for p, text in files.items()
                 if not os.path.exists(p) or open(p).read() != text]
        for p in stale:
            print("out of date:", os.path.relpath(p, HERE))
        print("FIPS-197: %d vectors pass; generated files %s" % (n, "STALE" if stale else "current"))
        return 1 if stale else 0
    for path, text in files.items():
        with open(path, "w") as f:
            f.write(text)
        print("wrote", os.path.relpath(path, HERE))
    print("FIPS-197: %d vectors pass" % n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
