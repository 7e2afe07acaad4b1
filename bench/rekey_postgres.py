"""Benchmark (not a test): velmora rekey on PostgreSQL, in rows a second, against (a) the same
batches of per-row UPDATEs without any cryptography (velmora_rekey_baseline), goal at most
1.0 times its time; and (b) one set-based UPDATE of the precomputed new values in one
transaction (the database's own limit), goal at most 2.0 times its time.

    python3 bench/rekey_postgres.py BUILD [ROWS | --full] [BATCH]     (--full: 1,000,000 rows)

BUILD is a build folder configured with -DVELMORA_BENCH=ON (for example the bench
preset's, build/bench): BUILD/cli/velmora and BUILD/bench/velmora_rekey_baseline. It
starts a PostgreSQL server of its own (as tests/rekey does), makes a table of ROWS
(100000) rows of 16 to 200 bytes of text under an old key and times one run of each."""
import os
import random
import subprocess
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests/rekey"))
os.environ.setdefault("VELMORA_EXE", "velmora")
import oracle  # noqa: E402
from database import Server  # noqa: E402
from fixture import driver_settings  # noqa: E402


def main():
    build = Path(sys.argv[1]).resolve()
    rows = (1000000 if sys.argv[2] == "--full" else int(sys.argv[2])) if len(sys.argv) > 2 else 100000
    batch = sys.argv[3] if len(sys.argv) > 3 else "1000"
    velmora, baseline = build / "cli/velmora", build / "bench/velmora_rekey_baseline"
    rng = random.Random(1)
    os.environ["ODBCSYSINI"] = driver_settings()  # no driver logs in the system's temporary folder
    server = Server()
    try:
        server.start()
        server.psql("postgres", "CREATE DATABASE bench;")
        old, new = oracle.random_key(rng), oracle.random_key(rng)
        keys = Path(server.folder) / "keys"
        keys.mkdir()
        old_file, new_file = oracle.write_key(keys, "old", old), oracle.write_key(keys, "new", new)
        lines, renewed = [], []
        for i in range(1, rows + 1):
            text = oracle.random_text(rng, 1252, rng.randrange(16, 200))
            lines.append(f"{i}\t{oracle.encrypt(old, text)}")
            renewed.append(f"{i}\t{oracle.encrypt(new, text)}")
        copy = "\n".join(lines) + "\n"
        connect = (f"Driver=PostgreSQL ANSI;Servername={server.folder};Port={server.port};Database=bench;"
                   f"Username=velmora;CommLog=0;Debug=0;")

        def fresh():
            server.psql("bench", "DROP TABLE IF EXISTS secrets; DROP TABLE IF EXISTS velmora_rekey_progress;"
                                 "CREATE TABLE secrets (id INTEGER PRIMARY KEY, secret TEXT);"
                                 "COPY secrets FROM STDIN;\n" + copy + "\\.\nVACUUM ANALYZE secrets;")

        def timed(command):
            start = time.monotonic()
            done = subprocess.run(command, capture_output=True, text=True)
            elapsed = time.monotonic() - start
            if done.returncode != 0:
                raise SystemExit(f"failed: {command[0]}: {done.stderr}")
            return elapsed

        fresh()
        base = timed([str(baseline), connect, "secrets", "secret", "id", batch])
        fresh()
        ours = timed([str(velmora), "rekey", "--from-key-file", str(old_file), "--to-key-file", str(new_file),
                      "--connect", connect, "--table", "secrets", "--column", "secret", "--key-column", "id",
                      "--batch", batch])
        # The database's own limit: the new values, made beforehand, in one UPDATE.
        fresh()
        server.psql("bench", "DROP TABLE IF EXISTS renewed; CREATE TABLE renewed (id INTEGER PRIMARY KEY, secret TEXT);"
                             "COPY renewed FROM STDIN;\n" + "\n".join(renewed) + "\n\\.\nVACUUM ANALYZE renewed;")
        start = time.monotonic()
        server.psql("bench", "BEGIN; UPDATE secrets s SET secret = r.secret FROM renewed r WHERE s.id = r.id; COMMIT;")
        whole = time.monotonic() - start
        print(f"rows: {rows}, batch: {batch}")
        print(f"UPDATE batches without cryptography: {rows / base:10.0f} rows/s ({base:.2f} s)")
        print(f"velmora rekey (scan, then re-key):   {rows / ours:10.0f} rows/s ({ours:.2f} s)")
        print(f"one UPDATE of precomputed values:    {rows / whole:10.0f} rows/s ({whole:.2f} s)")
        print(f"rekey / baseline time: {ours / base:.2f} (goal: at most 1.00)")
        print(f"rekey / one UPDATE time: {ours / whole:.2f} (goal: at most 2.00)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
