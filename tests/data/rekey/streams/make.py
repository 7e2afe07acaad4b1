"""Writes the stream cases that rekey's output over --lines and --csv is held to, byte for
byte: each case's input, its arguments, and the exit status and standard output of the
command given (the command as it was before the input was read a record at a time, so that
the cases keep what it wrote then).

    python3 make.py VELMORA        (from this folder; writes cases.json and the .in and .out files)

The inputs come from a fixed seed; the keys are in cases.json, as hex."""
import json
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "rekey"))
import oracle  # noqa: E402

SEED = 20270104


def lines(rows, endings, last_ending=True):
    out = b"".join(r[1].encode("ascii") + endings[i % len(endings)] for i, r in enumerate(rows))
    if not last_ending:
        out = out.rstrip(b"\r\n")
    return out


def quote(field, always=False):
    if always or any(c in field for c in ',"\r\n'):
        return '"' + field.replace('"', '""') + '"'
    return field


def csv(rows, rng, header=("id", "note", "secret", "tail"), ending="\r\n"):
    notes = ["plain", 'say "hi", twice', "two\r\nlines", "", "comma, here", "ünï", "lf\nonly"]
    out = [",".join(header) + ending]
    for r in rows:
        fields = {"id": str(r[0]), "note": quote(rng.choice(notes)), "secret": quote(r[1], rng.random() < 0.3),
                  "tail": quote(str(r[0] * 7))}
        out.append(",".join(fields[h] for h in header) + ending)
    return "".join(out).encode("utf-8")


def rows_of(rng, old, codepage, count, classes):
    # The first rows have the sizes at the edges (up to 4096 bytes); the others are kept short.
    rows = [r for i, r in enumerate(oracle.make_rows(rng, old, codepage, count, nulls=False))
            if r[2] in classes and (i < 12 or len(r[1]) <= 400)]
    return [(i + 1, r[1], r[2], r[3]) for i, r in enumerate(rows)]


def main(command):
    rng = random.Random(SEED)
    old, new = oracle.random_key(rng), oracle.random_key(rng)
    texts = (oracle.PLAUSIBLE, oracle.SHORT)
    every = texts + (oracle.IMPLAUSIBLE, oracle.NOT_CIPHERTEXT)
    csv_args = ["--csv", "--column", "secret", "--key-column", "id"]
    plain = rows_of(rng, old, 1252, 150, texts)
    mixed = rows_of(rng, old, 1252, 150, every)
    korean = rows_of(rng, old, 949, 80, texts)
    cases = [
        ("lines-endings", ["--lines"], lines(plain, [b"\n", b"\r\n", b"\n"], last_ending=False)),
        ("lines-empty-lines", ["--lines"], lines(plain[:40], [b"\n", b"\n\n", b"\r\n\r\n"])),
        ("lines-byte-order-mark-949", ["--codepage", "949", "--lines"], b"\xef\xbb\xbf" + lines(korean, [b"\r\n"])),
        ("lines-left-alone", ["--lines", "--allow-implausible"], lines(mixed, [b"\n"])),
        ("lines-refused", ["--lines"], lines(mixed, [b"\n"])),
        ("lines-dry-run", ["--lines", "--dry-run"], lines(plain, [b"\n"])),
        ("csv-quoted", csv_args, csv(plain, rng)),
        ("csv-left-alone", csv_args + ["--allow-implausible"], csv(mixed, rng)),
        ("csv-byte-order-mark-column-first", csv_args,
         b"\xef\xbb\xbf" + csv(plain[:60], rng, ("secret", "id", "note"), "\n")),
        ("csv-no-key-column-no-last-ending", ["--csv", "--column", "secret"], csv(plain[:60], rng).rstrip(b"\r\n")),
        ("csv-malformed", csv_args, csv(plain[:30], rng) + b'99,"unclosed,x,y\r\n'),
        ("csv-no-such-column", ["--csv", "--column", "missing"], csv(plain[:10], rng)),
    ]
    listed = []
    with tempfile.TemporaryDirectory() as folder:
        old_file = oracle.write_key(Path(folder), "old", old)
        new_file = oracle.write_key(Path(folder), "new", new)
        for name, args, data in cases:
            done = subprocess.run([command, "rekey", "--from-key-file", str(old_file), "--to-key-file", str(new_file),
                                   *args], input=data, capture_output=True)
            (HERE / f"{name}.in").write_bytes(data)
            (HERE / f"{name}.out").write_bytes(done.stdout)
            listed.append({"name": name, "args": args, "status": done.returncode})
            print(f"{name}: status {done.returncode}, {len(data)} bytes in, {len(done.stdout)} out")
    (HERE / "cases.json").write_text(json.dumps({"old_key": old.hex(), "new_key": new.hex(), "seed": SEED,
                                                 "cases": listed}, indent=1) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
