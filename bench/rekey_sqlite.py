#!/usr/bin/env python3
"""Benchmark (not a test): velmora rekey on SQLite through its ODBC driver, in process,
against one set-based UPDATE of the precomputed new values (Python's sqlite3 on the same
file), with the dry run's time beside them (the reading and judging of every row).

    rekey_sqlite.py VELMORA [ROWS]     (default 100,000 rows of 16 to 200 bytes of text)

Prints each time and the ratio of rekey's to the one UPDATE's. rekey writes each row of
SQLite with a statement of its own (no round trip to save in process)."""
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "rekey"))
os.environ.setdefault("VELMORA_EXE", "velmora")
import oracle  # noqa: E402
from fixture import driver_settings  # noqa: E402

SEED = 1


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    velmora, rows = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    os.environ["ODBCSYSINI"] = driver_settings()
    rng = random.Random(SEED)
    with tempfile.TemporaryDirectory(prefix="velmora-bench-") as folder:
        folder = Path(folder)
        os.chmod(folder, 0o700)
        old, new = oracle.random_key(rng), oracle.random_key(rng)
        old_file, new_file = oracle.write_key(folder, "old", old), oracle.write_key(folder, "new", new)
        texts = [oracle.random_text(rng, 1252, rng.randrange(16, 200)) for _ in range(rows)]
        database = folder / "bench.db"

        def fresh():
            if database.exists():
                database.unlink()
            with sqlite3.connect(database) as db:
                db.execute("CREATE TABLE secrets (id INTEGER PRIMARY KEY, secret TEXT)")
                db.executemany("INSERT INTO secrets VALUES (?, ?)",
                               [(i, oracle.encrypt(old, t)) for i, t in enumerate(texts, 1)])

        def rekey(*more):
            fresh()
            start = time.monotonic()
            done = subprocess.run([velmora, "rekey", "--from-key-file", str(old_file), "--to-key-file", str(new_file),
                                   "--connect", f"Driver=SQLite3;Database={database}", "--table", "secrets",
                                   "--column", "secret", "--key-column", "id", *more], capture_output=True, text=True)
            elapsed = time.monotonic() - start
            if done.returncode != 0:
                raise SystemExit(f"rekey failed (exit status {done.returncode}): {done.stderr}")
            return elapsed

        ours, dry = rekey(), rekey("--dry-run")
        fresh()
        with sqlite3.connect(database) as db:
            db.execute("CREATE TABLE renewed (id INTEGER PRIMARY KEY, secret TEXT)")
            db.executemany("INSERT INTO renewed VALUES (?, ?)",
                           [(i, oracle.encrypt(new, t)) for i, t in enumerate(texts, 1)])
        with sqlite3.connect(database) as db:
            start = time.monotonic()
            db.execute("UPDATE secrets SET secret = (SELECT r.secret FROM renewed r WHERE r.id = secrets.id)")
            db.commit()
            one = time.monotonic() - start
    print(f"rows: {rows}, seed of the keys and texts: {SEED}")
    print(f"velmora rekey:                 {ours:.2f} s ({rows / ours:,.0f} rows/s)")
    print(f"velmora rekey --dry-run:       {dry:.2f} s")
    print(f"one UPDATE of precomputed values: {one:.2f} s")
    print(f"rekey / one UPDATE time: {ours / max(one, 1e-6):.2f}")


if __name__ == "__main__":
    main()
