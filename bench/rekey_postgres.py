"""Benchmark (not a test): velmora rekey on PostgreSQL, in rows a second, against (a) the same
batches of per-row UPDATEs without any cryptography (velmora_rekey_baseline), goal at most
1.0 times its time; and (b) one set-based UPDATE of the precomputed new values in one
transaction (the database's own limit), goal at most 2.0 times its time. On request also
rekey's rows a second by --jobs and by --batch, each run on a fresh copy of the same table.

    python3 bench/rekey_postgres.py BUILD [ROWS | --full] [BATCH]     (--full: 1,000,000 rows)
        [--by-jobs [1,2,4,8]] [--by-batch [100,250,1000,4000,10000]] [--json PATH]

BUILD is a build folder configured with -DVELMORA_BENCH=ON (for example the bench
preset's, build/bench): BUILD/cli/velmora and BUILD/bench/velmora_rekey_baseline. It
starts a PostgreSQL server of its own (as tests/rekey does), makes a table of ROWS
(100000) rows of 16 to 200 bytes of text under an old key and times one run of each.
--by-jobs times rekey with each --jobs of the list at BATCH rows a batch, --by-batch with
each --batch of the list and one job; --json writes every figure to PATH (bench/charts.py
draws them). The server runs on the same machine and CPUs as velmora: the jobs series shows
how the two scale together, not what a server with cores of its own would do."""
import argparse
import json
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

SEED = 1
FULL_ROWS = 1000000
JOBS = [1, 2, 4, 8]
BATCHES = [100, 250, 1000, 4000, 10000]


def counts(text):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of counts: {text!r}")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"not a list of counts: {text!r}")
    return values


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path)
    parser.add_argument("sizes", nargs="*", metavar="ROWS BATCH", help="rows (100000) and rows a batch (1000)")
    parser.add_argument("--full", action="store_true", help=f"{FULL_ROWS:,} rows; then BATCH alone may follow")
    parser.add_argument("--by-jobs", type=counts, nargs="?", const=JOBS, metavar="N,N,...",
                        help="rows a second by --jobs (default list: %s)" % ",".join(map(str, JOBS)))
    parser.add_argument("--by-batch", type=counts, nargs="?", const=BATCHES, metavar="N,N,...",
                        help="rows a second by --batch, one job (default list: %s)" % ",".join(map(str, BATCHES)))
    parser.add_argument("--json", type=Path, metavar="PATH", help="write the figures to PATH as JSON")
    args = parser.parse_intermixed_args()
    sizes = args.sizes
    if len(sizes) > (1 if args.full else 2):
        parser.error("too many sizes: BUILD [ROWS | --full] [BATCH]")
    try:
        if args.full:
            args.rows, args.batch = FULL_ROWS, int(sizes[0]) if sizes else 1000
        else:
            args.rows = int(sizes[0]) if sizes else 100000
            args.batch = int(sizes[1]) if len(sizes) > 1 else 1000
    except ValueError:
        parser.error(f"ROWS and BATCH are counts: {' '.join(sizes)}")
    if args.rows < 1 or args.batch < 1:
        parser.error(f"ROWS and BATCH are counts of at least 1: {' '.join(sizes)}")
    return args


def main():
    args = arguments()
    build, rows, batch = args.build.resolve(), args.rows, str(args.batch)
    velmora, baseline = build / "cli/velmora", build / "bench/velmora_rekey_baseline"
    rng = random.Random(SEED)
    os.environ["ODBCSYSINI"] = driver_settings()  # no driver logs in the system's temporary folder
    machine_cpus, our_cpus = os.cpu_count(), len(os.sched_getaffinity(0))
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
                raise SystemExit(f"failed (exit status {done.returncode}): {' '.join(command[:2])}: {done.stderr}")
            return elapsed

        def rekey(batch, jobs=1):
            """Seconds of one whole run of velmora rekey on a fresh table."""
            fresh()
            more = ["--jobs", str(jobs)] if jobs != 1 else []
            return timed([str(velmora), "rekey", "--from-key-file", str(old_file), "--to-key-file", str(new_file),
                          "--connect", connect, "--table", "secrets", "--column", "secret", "--key-column", "id",
                          "--batch", str(batch), *more])

        fresh()
        base = timed([str(baseline), connect, "secrets", "secret", "id", batch])
        ours = rekey(batch)
        # The database's own limit: the new values, made beforehand, in one UPDATE.
        fresh()
        server.psql("bench", "DROP TABLE IF EXISTS renewed; CREATE TABLE renewed (id INTEGER PRIMARY KEY, secret TEXT);"
                             "COPY renewed FROM STDIN;\n" + "\n".join(renewed) + "\n\\.\nVACUUM ANALYZE renewed;")
        start = time.monotonic()
        server.psql("bench", "BEGIN; UPDATE secrets s SET secret = r.secret FROM renewed r WHERE s.id = r.id; COMMIT;")
        whole = time.monotonic() - start
        print(f"rows: {rows}, batch: {batch}, seed of the keys and texts: {SEED}")
        print(f"UPDATE batches without cryptography: {rows / base:10.0f} rows/s ({base:.2f} s)")
        print(f"velmora rekey (scan, then re-key):   {rows / ours:10.0f} rows/s ({ours:.2f} s)")
        print(f"one UPDATE of precomputed values:    {rows / whole:10.0f} rows/s ({whole:.2f} s)")
        print(f"rekey / baseline time: {ours / base:.2f} (goal: at most 1.00)")
        print(f"rekey / one UPDATE time: {ours / whole:.2f} (goal: at most 2.00)")
        sys.stdout.flush()

        def point(seconds, **settings):
            return {**settings, "seconds": round(seconds, 4), "rows_per_second": round(rows / seconds, 1)}

        figures = {
            "rows": rows, "batch": int(batch), "seed": SEED,
            "server": "PostgreSQL on the same machine as velmora, on the same CPUs",
            "machine_cpus": machine_cpus, "cpus_available": our_cpus,
            "comparison": {"baseline": point(base), "rekey": point(ours), "one_update": point(whole)},
        }
        if args.by_jobs:
            print()
            print(f"velmora rekey by --jobs, batch {batch}, a fresh table each run. The PostgreSQL server runs"
                  f" on the same machine, on the same {our_cpus} of its {machine_cpus} CPUs as velmora: the"
                  " goal of at least 2.5x from 1 to 4 jobs where the database server has cores of its own"
                  " cannot be judged here, only how the two scale together.")
            series = []
            for jobs in args.by_jobs:
                seconds = rekey(batch, jobs)
                series.append(point(seconds, jobs=jobs, batch=int(batch)))
                print(f"  --jobs {jobs:<3} {rows / seconds:10.0f} rows/s ({seconds:.2f} s)", flush=True)
            figures["by_jobs"] = series
            speed = {p["jobs"]: p["rows_per_second"] for p in series}
            if 1 in speed and 4 in speed:
                ratio = speed[4] / speed[1]
                figures["jobs4_over_jobs1"] = round(ratio, 3)
                print(f"rows a second, 4 jobs / 1 job: {ratio:.2f} (server on the same machine and CPUs)")
            else:
                print("rows a second, 4 jobs / 1 job: not measured (the list lacks 1 or 4)")
        if args.by_batch:
            print()
            print("velmora rekey by --batch, one job, a fresh table each run:")
            series = []
            for size in args.by_batch:
                seconds = rekey(size)
                series.append(point(seconds, jobs=1, batch=size))
                print(f"  --batch {size:<6} {rows / seconds:10.0f} rows/s ({seconds:.2f} s)", flush=True)
            figures["by_batch"] = series
        if args.json:
            args.json.write_text(json.dumps(figures, indent=2) + "\n")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
