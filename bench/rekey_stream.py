#!/usr/bin/env python3
"""velmora rekey over --lines, on a pipe (the input kept in a temporary file between the
check and the writing) and from --input FILE (the file read twice): its peak memory and its
throughput against `velmora decrypt --lines` over the same input, which does about a third
of its cryptography (rekey judges every value under both keys, then deciphers and enciphers
the ones it re-keys).

    rekey_stream.py VELMORA [LINES]     (default 2,000,000 lines of 16 to 60 bytes of text)
    rekey_stream.py VELMORA --full      (an export of 1 GB)

Prints the input's size, each run's time, throughput and peak resident memory (GNU time,
package time), and the ratios. The goals: a peak under 64 MB whatever the input's size, and
a throughput at least half that of the decrypt (a time ratio of at most 2.0).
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
    full = sys.argv[2:] == ["--full"]
    count = 24_000_000 if full else int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000  # 24M lines: about 1 GB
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
        rekey = [velmora, "rekey", "--from-key-file", str(old_file), "--to-key-file", str(new_file), "--lines"]
        runs = {
            "decrypt --lines": run([velmora, "decrypt", "--key-file", str(old_file), "--lines"], data),
            "rekey --lines (pipe)": run(rekey, data),
            "rekey --lines --input": run(rekey + ["--input", str(data)], os.devnull),
        }
    print(f"input: {count} lines, {size / 1e6:.1f} MB")
    for name, (seconds, peak) in runs.items():
        print(f"{name + ':':24} {seconds:7.2f} s, {size / 1e6 / seconds:6.1f} MB/s, peak memory {peak / 1024:.1f} MB")
    decrypt_time = runs["decrypt --lines"][0]
    for name in ("rekey --lines (pipe)", "rekey --lines --input"):
        seconds, peak = runs[name]
        print(f"{name}: time / decrypt's {seconds / decrypt_time:.2f} (goal at most 2.0), "
              f"peak {peak / 1024:.1f} MB (goal under 64)")

if __name__ == "__main__":
    main()
