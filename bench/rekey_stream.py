#!/usr/bin/env python3
"""velmora rekey over standard input (--lines): its peak memory and its time against
`velmora decrypt --lines` over the same input, which does a third of its cryptography.

    rekey_stream.py VELMORA [LINES]     (default 2,000,000 lines of 16 to 60 bytes of text)

Prints the input's size, each run's time and rekey's peak resident memory (GNU time, package time),
and the two ratios. The goals: a peak that does not grow with the input (a few megabytes,
whatever its size), and a rekey at most 3.5 times the time of the decrypt (it judges every
value under both keys, then deciphers and enciphers the ones it re-keys).
"""
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "rekey"))
import oracle  # noqa: E402


def run(args, stdin_path):
    """(seconds, peak resident memory in KB) of one run, the peak as GNU time measures it
    (the RSS of the forked child would count this interpreter's pages too)."""
    with tempfile.NamedTemporaryFile("r") as peak, open(stdin_path, "rb") as source:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-o", peak.name, "-f", "%M", *args], stdin=source,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"rekey_stream.py: {' '.join(args[:2])} failed: {done.stderr.decode()}")
        return elapsed, int(peak.read().split()[-1])


def main():
    velmora = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
    rng = random.Random(20261225)
    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as folder:
        folder = Path(folder)
        old, new = oracle.random_key(rng), oracle.random_key(rng)
        old_file, new_file = oracle.write_key(folder, "old", old), oracle.write_key(folder, "new", new)
        # Texts without line breaks, so that decrypt --lines can write each one.
        values = []
        while len(values) < 2000:
            text = oracle.random_text(rng, 1252, rng.randrange(16, 61))
            if b"\n" not in text and b"\r" not in text:
                values.append(oracle.encrypt(old, text))
        data = folder / "in.txt"
        with open(data, "w") as f:
            for i in range(count):
                f.write(values[i % len(values)] + "\n")
        size = data.stat().st_size
        rekey_time, rekey_peak = run([velmora, "rekey", "--from-key-file", str(old_file), "--to-key-file",
                                      str(new_file), "--lines"], data)
        decrypt_time, _ = run([velmora, "decrypt", "--key-file", str(old_file), "--lines"], data)
    print(f"input: {count} lines, {size / 1e6:.1f} MB")
    print(f"decrypt --lines: {decrypt_time:.2f} s")
    print(f"rekey --lines:   {rekey_time:.2f} s, peak memory {rekey_peak / 1024:.1f} MB")
    print(f"rekey / decrypt time: {rekey_time / decrypt_time:.2f} (goal at most 3.5)")
    print(f"rekey peak / input size: {rekey_peak * 1024 / size:.3f}")


if __name__ == "__main__":
    main()
