"""Tables of rows made under an old key in a database, and the velmora command run on them
through ODBC: the SQLite case (its ODBC driver, libsqliteodbc), the PostgreSQL case (a
server of the tests' own, reached through odbc-postgresql) and the checks they share.

The PostgreSQL server is a new cluster in a private folder, listening only on a Unix
socket in that folder, on a port of its own, run by an unprivileged user when the test
runs as root (initdb refuses root). Each test class starts one and stops it at its end,
removing the folder; a server that cannot start fails the tests."""
import glob
import os
import pwd
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import oracle
from fixture import EXE, KeysCase, command_environment

PROGRESS = "velmora_rekey_progress"


class DatabaseCase(KeysCase):
    """A database of the test's own (new_database() makes another one). Subclasses provide
    dialect, connect_string, new_database(), execute(sql, params=()), executemany(sql, rows),
    script(sql), insert(table, columns, rows), query(sql, params=()), has_progress(),
    stop_outside_writes(process) and the parameter mark."""

    mark = "?"
    folder_mode = 0o755

    def setUp(self):
        super().setUp()
        self.databases = 0
        self.new_database()

    # The table: KEY (integer or text), secret, note.
    def make_table(self, name, rows, text_keys=False):
        self.execute(f"DROP TABLE IF EXISTS {name}")
        key_type = "VARCHAR(20)" if text_keys else "INTEGER"
        self.execute(f"CREATE TABLE {name} (id {key_type} NOT NULL PRIMARY KEY, secret TEXT, note TEXT)")
        m = self.mark
        self.executemany(f"INSERT INTO {name} (id, secret, note) VALUES ({m}, {m}, {m})",
                         [(self.key_of(r[0], text_keys), r[1], f"note {r[0]}") for r in rows])

    @staticmethod
    def key_of(number, text_keys):
        return f"k{number:06d}" if text_keys else number

    def table(self, name):
        """{key as text: value}; values as stored (a short value of digits stays text)."""
        return {str(k): v for k, v in self.query(f"SELECT id, secret FROM {name}", convert=False)}

    def assert_table(self, name, expected, message="the table is not as it should be", old=None):
        """The table's (key, value) pairs are `expected`; a failure names the rows that differ
        (under the old key when `old` says so) rather than printing the whole table."""
        now = self.table(name)
        if now == expected:
            return
        both = set(now) & set(expected)
        wrong = sorted(set(now) ^ set(expected)) + sorted(k for k in both if now[k] != expected[k])
        where = {k: "missing" if k not in now else "extra" if k not in expected else
                 "as before" if old and now[k] == old.get(k) else "other value" for k in wrong}
        kinds = {kind: sum(1 for k in wrong if where[k] == kind) for kind in sorted(set(where.values()))}
        self.fail(f"{message}: {len(wrong)} of {len(expected)} rows differ {kinds}; the first: "
                  + ", ".join(f"{k} ({where[k]})" for k in wrong[:12]))

    def expected(self, rows, text_keys=False, new=None):
        return {str(self.key_of(r[0], text_keys)): oracle.rekeyed_value(r, new or self.new) for r in rows}

    def original(self, rows, text_keys=False):
        return {str(self.key_of(r[0], text_keys)): r[1] for r in rows}

    def rekeyable_rows(self, count):
        """Rows that a run must re-key to the end with exit status 0: enciphered, short and NULL."""
        return [r for r in oracle.make_rows(self.rng, self.old, 1252, count)
                if r[2] not in (oracle.IMPLAUSIBLE, oracle.NOT_CIPHERTEXT)]

    def args(self, table, *more):
        return ["--connect", self.connect_string, "--table", table, "--column", "secret", "--key-column", "id", *more]

    def run_velmora(self, *args, timeout=300):
        status, out, err = super().run_velmora(*args, timeout=timeout)
        return status, out.decode("utf-8", "replace"), err

    def key_args(self, keys):
        old_file, new_file = keys or (self.old_file, self.new_file)
        return ["--from-key-file", str(old_file), "--to-key-file", str(new_file)]

    def rekey(self, table, *more, keys=None):
        """keys: (old key file, new key file), the test's own by default."""
        return self.run_velmora("rekey", *self.key_args(keys), *self.args(table, *more))

    def scan(self, table, *more, key_file=None):
        return self.run_velmora("scan", "--key-file", str(key_file or self.old_file), *self.args(table, *more))

    def start_rekey(self, table, *more, keys=None):
        """A run in the background; finish(process) gives its exit status and standard error."""
        return subprocess.Popen([EXE, "rekey", *self.key_args(keys), *self.args(table, *more)],
                                env=command_environment(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    @staticmethod
    def finish(process, timeout=300):
        _, err = process.communicate(timeout=timeout)
        return process.returncode, err.decode("utf-8", "replace")

    # What a table shows of a run, from its data alone: a killed or stopped run may not
    # have made anything else yet (not even the progress table).
    @staticmethod
    def watched_keys(rows):
        """Some keys of rows that a run changes (enciphered ones): the first and the last in
        key order and a few between, so that a run that goes in any order is seen early."""
        keys = [r[0] for r in rows if r[2] == oracle.PLAUSIBLE]
        return sorted(set(keys[:3] + keys[-3:] + keys[::max(1, len(keys) // 8)]))

    def some_rekeyed(self, name, keys, new):
        try:
            now = self.query(f"SELECT id, secret FROM {name} WHERE id IN ({', '.join(map(str, keys))})",
                             convert=False)
        except Exception:  # locked for a moment
            return False
        return any(v == new[str(k)] for k, v in now)

    def wait_for_a_batch(self, process, name, keys, new, most):
        """Until a batch shows in the table, the run ends or `most` seconds have passed."""
        deadline = time.monotonic() + most
        while process.poll() is None and time.monotonic() < deadline and not self.some_rekeyed(name, keys, new):
            time.sleep(0.005)

    @staticmethod
    def partly_rekeyed(now, old, new):
        """Some rows under the new key and some under the old one: a run was stopped inside."""
        changing = [k for k in now if old[k] != new[k]]
        return any(now[k] == new[k] for k in changing) and any(now[k] == old[k] for k in changing)

    def assert_each_row_under_one_key(self, now, old, new):
        self.assertEqual(sorted(now), sorted(old), "rows were added or lost")
        wrong = sorted(k for k in now if now[k] not in (old[k], new[k]))
        self.assertFalse(wrong, f"{len(wrong)} rows neither under the old key nor once under the new one: {wrong[:12]}")

    # The checks every database runs.
    def check_scan_and_rekey_against_the_oracle(self, count=1500):
        for codepage, text_keys in ((1252, False), (949, True)):
            with self.subTest(codepage=codepage, text_keys=text_keys):
                name = f"t{codepage}"
                rows = oracle.make_rows(self.rng, self.old, codepage, count)
                if not text_keys:
                    rows.append((count + 1, "YWJj\nZGVm", oracle.NOT_CIPHERTEXT, None))
                self.make_table(name, rows, text_keys)
                cp = ["--codepage", str(codepage)]
                keyed = [(str(self.key_of(r[0], text_keys)),) + r[1:] for r in rows]
                keyed.sort(key=lambda r: int(r[0]) if not text_keys else r[0])
                status, out, err = self.scan(name, *cp)
                self.assertEqual((status, err), (5, ""))
                oracle.check_scan(self, out, keyed, self.report)

                status, out, err = self.rekey(name, *cp, "--batch", "200")
                self.assertEqual(status, 5, err)
                self.assertIn("nothing was re-keyed", err)
                self.assert_table(name, self.original(rows, text_keys))

                status, out, err = self.rekey(name, *cp, "--batch", "200", "--dry-run", "--allow-implausible")
                self.assertEqual(status, 5, err)
                self.assertIn("rekey: would re-key", err)
                self.assert_table(name, self.original(rows, text_keys))

                status, out, err = self.rekey(name, *cp, "--batch", "200", "--allow-implausible")
                self.assertEqual(status, 5, err)
                plausible = sum(1 for r in rows if r[2] == oracle.PLAUSIBLE)
                undecided = oracle.left_alone(self.report)
                self.assertIn(f"rekey: re-keyed {plausible - len(undecided)};", err)
                self.assertEqual(oracle.left_alone(self.report, "implausible"),
                                 {r[0] for r in keyed if r[2] == oracle.IMPLAUSIBLE})
                after = self.table(name)
                oracle.check_rekeyed(self, keyed, after, self.new, self.report)

                # What is left is left alone again: nothing to do, but rows remain (status 5).
                status, out, err = self.rekey(name, *cp, "--allow-implausible")
                self.assertEqual(status, 5, err)
                self.assertIn("nothing to do", err)
                self.assertEqual(self.table(name), after)

    def check_kill_and_resume(self, count=3000):
        """Runs killed at random moments, up to three times inside a run, and a last run: every
        row then under the new key exactly once. Whether a kill landed inside a run is read
        from the data (some rows under each key), since a run killed early has made nothing."""
        rows = self.rekeyable_rows(count)
        old, new = self.original(rows), self.expected(rows)
        watched = self.watched_keys(rows)
        tables = 1
        name = "killed1"
        self.make_table(name, rows)
        kills_inside = kills_early = kills_late = ended_first = 0

        def next_table():
            nonlocal tables
            tables += 1
            self.make_table(f"killed{tables}", rows)
            return f"killed{tables}"
        for attempt in range(12):
            if kills_inside >= 3:
                break
            process = self.start_rekey(name, "--batch", str(self.rng.choice([1, 3, 10])))
            if self.rng.random() < 0.25:
                # Early, most likely before the run has made anything (its progress table too).
                time.sleep(self.rng.uniform(0, 0.1))
            else:
                # Until some batch shows, the run ends or a random time has passed, then a
                # random moment more.
                self.wait_for_a_batch(process, name, watched, new, self.rng.uniform(0.2, 2.0))
                time.sleep(self.rng.uniform(0, 0.05))
            if process.poll() is not None:
                # The run ended before the kill: it re-keyed every row once; go on with a new table.
                status, err = self.finish(process)
                self.assertEqual(status, 0, err)
                self.assert_table(name, new, old=old)
                ended_first += 1
                name = next_table()
                continue
            process.kill()
            self.finish(process)
            now = self.table(name)
            self.assert_each_row_under_one_key(now, old, new)
            if self.partly_rekeyed(now, old, new):
                kills_inside += 1
            elif now == old:
                kills_early += 1
            else:
                # Killed after its last batch (in its closing check): the next run finds every
                # row under the new key and must leave it so; go on with a new table.
                status, out, err = self.rekey(name)
                self.assertEqual(status, 0, err)
                self.assert_table(name, new, old=old)
                kills_late += 1
                name = next_table()
        print(f"kills inside a run: {kills_inside}; before it changed a row: {kills_early}; "
              f"after its last batch: {kills_late}; runs that ended before their kill: {ended_first}")
        self.assertGreater(kills_inside, 0, "no kill landed inside the run; the test proved nothing")
        # A table left partly re-keyed holds a batch's progress: the last run says where it resumed.
        partly = self.partly_rekeyed(self.table(name), old, new)
        status, out, err = self.rekey(name)
        self.assertEqual(status, 0, err)
        self.assert_table(name, new, old=old)
        if partly:
            self.assertRegex(err, r"\nrekey: resumed at key \d+, where a stopped run had got to\n")

    def make_busy_table(self):
        """The table busy, 300 rows under the old key; and the value that another writer puts
        in row 111 while a run with batches of 50 is between its read of 101 to 150 and its
        update."""
        rows = [(i, oracle.encrypt(self.old, f"row {i} with a text of more than a block".encode()), oracle.PLAUSIBLE,
                 f"row {i} with a text of more than a block".encode()) for i in range(1, 301)]
        self.make_table("busy", rows)
        return rows, oracle.encrypt(self.old, b"written by another writer meanwhile")

    def assert_changed_meanwhile(self, rows, other, status, err):
        """Row 111, changed meanwhile, is left alone and reported; the others re-keyed."""
        self.assertEqual(status, 5, err)
        self.assertIn("skipped, changed meanwhile: 1;", err)
        self.assertIn("rekey: changed meanwhile, left alone: 111\n", err)
        expected = self.expected(rows)
        expected["111"] = other
        self.assert_table("busy", expected)

    def check_changed_meanwhile(self, trigger):
        """Another writer changes row 111 by a trigger (`trigger(value)`: the statement that
        makes the database do so)."""
        rows, other = self.make_busy_table()
        self.execute(trigger(other))
        status, out, err = self.rekey("busy", "--batch", "50")
        self.assert_changed_meanwhile(rows, other, status, err)

    def check_undecided_values_follow_the_table(self):
        """Values the test of text cannot tell (one-block passwords of printable ASCII) are
        re-keyed in a table where every other value is under the old key, and left alone and
        reported where some rows are under another key; a second run finds the first's."""
        printable = "".join(chr(c) for c in range(0x20, 0x7F))
        texts = ["".join(self.rng.choice(printable) for _ in range(16)).encode() for _ in range(20)]
        texts += [oracle.random_text(self.rng, 1252, 60) for _ in range(20)]
        rows = [(i, oracle.encrypt(self.old, t), oracle.PLAUSIBLE, t) for i, t in enumerate(texts, 1)]
        self.make_table("clean", rows)
        status, out, err = self.rekey("clean", "--batch", "7")
        self.assertEqual(status, 0, err)
        self.assert_table("clean", self.expected(rows))

        other = oracle.random_key(self.rng)
        foreign = [(100 + i, oracle.encrypt(other, oracle.random_text(self.rng, 1252, 64)), oracle.IMPLAUSIBLE, None)
                   for i in range(3)]
        self.make_table("mixed", rows + foreign)
        status, out, err = self.rekey("mixed", "--batch", "7", "--allow-implausible")
        self.assertEqual(status, 5, err)
        undecided = oracle.left_alone(self.report)
        self.assertTrue(undecided and undecided <= {str(i) for i in range(1, 21)}, err)
        self.assert_table("mixed", {str(r[0]): oracle.rekeyed_value(r, self.new, undecided) for r in rows + foreign})

    def check_jobs(self, count=2000):
        rows = self.rekeyable_rows(count)
        for name, jobs in (("one_job", "1"), ("four_jobs", "4")):
            self.make_table(name, rows)
            status, out, err = self.rekey(name, "--jobs", jobs, "--batch", "100")
            self.assertEqual(status, 0, err)
        self.assertEqual(self.table("one_job"), self.table("four_jobs"))
        self.assertEqual(self.table("four_jobs"), self.expected(rows))
        parts = self.query(f"SELECT COUNT(*) FROM {PROGRESS} WHERE run LIKE '%four_jobs%' AND state = 'finished'")
        self.assertEqual(parts[0][0], 4)


def wait_stopped(process):
    """Until every thread of the process is stopped (SIGSTOP takes effect asynchronously);
    False when the process ended first."""
    while process.poll() is None:
        try:
            states = [Path(f"/proc/{process.pid}/task/{task}/stat").read_text().rsplit(")", 1)[1].split()[0]
                      for task in os.listdir(f"/proc/{process.pid}/task")]
        except (FileNotFoundError, ProcessLookupError):
            continue
        if states and all(s in ("T", "t") for s in states):
            return True
        time.sleep(0.001)
    return False


class SqliteCase(DatabaseCase):
    dialect = "sqlite"

    def new_database(self):
        self.databases += 1
        self.path = self.folder / f"rows{self.databases}.db"
        self.connect_string = f"Driver=SQLite3;Database={self.path};Timeout=60000"

    def _db(self):
        return sqlite3.connect(self.path, timeout=60)

    def execute(self, sql, params=()):
        with self._db() as db:
            db.execute(sql, params)

    def executemany(self, sql, rows):
        with self._db() as db:
            db.executemany(sql, rows)

    def script(self, sql):
        db = self._db()
        try:
            db.executescript(sql)
        finally:
            db.close()

    def insert(self, table, columns, rows):
        if rows:
            marks = ", ".join("?" * len(rows[0]))
            self.executemany(f"INSERT INTO {table} ({columns}) VALUES ({marks})", rows)

    def query(self, sql, params=(), convert=True):
        db = self._db()
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def has_progress(self):
        return bool(self.query(f"SELECT name FROM sqlite_master WHERE name = '{PROGRESS}'"))

    def let_readers_beside_writers(self):
        """The database in write-ahead-log mode, where a reading transaction does not hold up
        another connection's writes (as many deployments run SQLite). A run whose reading
        transaction went stale meanwhile (another run wrote) is told so by the driver only
        after its whole busy wait, so the runs from here on wait 2 s, not 60."""
        db = sqlite3.connect(self.path)
        try:
            self.assertEqual(db.execute("PRAGMA journal_mode=WAL").fetchone()[0].lower(), "wal")
        finally:
            db.close()
        self.connect_string = self.connect_string.replace("Timeout=60000", "Timeout=2000")

    def stop_outside_writes(self, process, tries=5000):
        """Stops the run at a moment when it is inside no writing transaction (in WAL mode, see
        let_readers_beside_writers, then nothing it holds keeps another run from writing): the
        test takes the write lock, which it can only while the run holds none, stops the run
        and lets the lock go. The lock is tried without waiting, so that the test never waits
        for the run while the run waits for the test. False: the run ended first."""
        for _ in range(tries):
            if process.poll() is not None:
                return False
            db = sqlite3.connect(self.path, timeout=0, isolation_level=None)
            try:
                try:
                    db.execute("BEGIN IMMEDIATE")
                except sqlite3.OperationalError:  # locked: the run is inside a writing transaction
                    continue
                process.send_signal(signal.SIGSTOP)
                stopped = wait_stopped(process)
                db.execute("ROLLBACK")
                return stopped
            finally:
                db.close()
                time.sleep(self.rng.uniform(0, 0.002))
        raise AssertionError(f"the run was inside a writing transaction at each of {tries} looks")


FIELD, RECORD, NULL = "\x1f", "\x1e", "\x02"


def postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        raise RuntimeError("no PostgreSQL server is installed (Debian package postgresql)")
    return Path(found[-1]).parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self):
        self.bin = postgres_bin()
        self.folder = Path(tempfile.mkdtemp(prefix="velmora-pg-"))
        self.data = self.folder / "data"
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            account = pwd.getpwnam("nobody")
            os.chown(self.folder, account.pw_uid, account.pw_gid)
            self.as_user = ["runuser", "-u", "nobody", "--"]
        os.chmod(self.folder, 0o755)

    def start(self):
        def run(*args):
            done = subprocess.run([*self.as_user, *args], capture_output=True, text=True, timeout=120,
                                  cwd=self.folder)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(args)} failed: {done.stdout}{done.stderr}")
        run(str(self.bin / "initdb"), "-D", str(self.data), "-U", "velmora", "--auth=trust", "-E", "UTF8",
            "--locale=C")
        options = f"-k {self.folder} -c listen_addresses='' -p {self.port} -c fsync=off"
        run(str(self.bin / "pg_ctl"), "-D", str(self.data), "-o", options, "-l", str(self.folder / "log"), "-w",
            "start")

    def stop(self):
        if (self.data / "postmaster.pid").exists():
            subprocess.run([*self.as_user, str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w",
                            "stop"], capture_output=True, timeout=120, cwd=self.folder)
        shutil.rmtree(self.folder, ignore_errors=True)

    def psql_session(self, database):
        """A psql of its own that runs what is written to its standard input as it comes."""
        return subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(self.folder), "-p",
                                 str(self.port), "-U", "velmora", "-d", database, "-At"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def psql(self, database, script):
        done = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(self.folder), "-p",
                               str(self.port), "-U", "velmora", "-d", database, "-At", "-F", FIELD, "-R", RECORD,
                               "-P", f"null={NULL}"], input=script, capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, (bool, int, float)):
        return repr(int(value) if isinstance(value, bool) else value)
    if isinstance(value, bytes):
        return f"'\\x{value.hex()}'::bytea"
    return "'" + str(value).replace("'", "''") + "'"


# The driver of odbcinst.ini: the ANSI one natively (the command uses the narrow entry points
# there). velmora.exe reads and binds every text as SQL_C_WCHAR, which Debian's ANSI driver
# (psqlodbca.so, built without wide characters) refuses with SQLSTATE 07006 ("Received an
# unsupported type from Postgres"): under Wine the tests name the Unicode driver.
POSTGRES_DRIVER = os.environ.get("VELMORA_POSTGRES_DRIVER", "PostgreSQL ANSI")


class PostgresCase(DatabaseCase):
    dialect = "postgres"
    mark = "%s"
    count = 0

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        try:
            cls.server.start()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def new_database(self):
        PostgresCase.count += 1
        self.database = f"rows{PostgresCase.count}"
        self.server.psql("postgres", f"CREATE DATABASE {self.database};")
        self.connect_string = (f"Driver={POSTGRES_DRIVER};Servername={self.server.folder};Port={self.server.port};"
                               f"Database={self.database};Username=velmora;CommLog=0;Debug=0;")

    @staticmethod
    def _bind(sql, params):
        for p in params:
            sql = sql.replace("%s", literal(p), 1)
        return sql

    def execute(self, sql, params=()):
        self.server.psql(self.database, self._bind(sql, params) + ";")

    def executemany(self, sql, rows):
        statements = [self._bind(sql, row) + ";" for row in rows]
        self.server.psql(self.database, "BEGIN;\n" + "\n".join(statements) + "\nCOMMIT;\n")

    def script(self, sql):
        self.server.psql(self.database, sql + ";")

    def insert(self, table, columns, rows):
        if rows:
            marks = ", ".join(["%s"] * len(rows[0]))
            self.executemany(f"INSERT INTO {table} ({columns}) VALUES ({marks})", rows)

    def query(self, sql, params=(), convert=True):
        """The rows as psql prints them: text, None for NULL, and (convert) numbers of
        digits as int."""
        out = self.server.psql(self.database, self._bind(sql, params) + ";")
        if out.endswith("\n"):
            out = out[:-1]  # psql's own line end after the last record
        rows = []
        for record in out.split(RECORD):
            if record == "":
                continue
            fields = [None if f == NULL else f for f in record.split(FIELD)]
            if convert:
                fields = [int(f) if f is not None and f.lstrip("-").isdigit() else f for f in fields]
            rows.append(tuple(fields))
        return rows

    def has_progress(self):
        return bool(self.query(f"SELECT 1 FROM pg_tables WHERE tablename = '{PROGRESS}'"))

    def let_readers_beside_writers(self):
        pass  # PostgreSQL's readers never hold up writers

    def stop_outside_writes(self, process, tries=2000):
        """Stops the run at a moment when its connections hold nothing another run would wait
        for: no transaction that has written or locked rows, no lock but reading ones, no
        statement under way. It stops the run, looks at its server processes, and lets it go
        on for a random moment when they hold more; False: the run ended first."""
        busy = f"""SELECT count(*) FROM pg_stat_activity a
            WHERE a.datname = current_database() AND a.pid <> pg_backend_pid()
              AND a.backend_type = 'client backend'
              AND (a.state NOT IN ('idle', 'idle in transaction') OR a.backend_xid IS NOT NULL
                   OR EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND l.granted
                              AND l.locktype NOT IN ('virtualxid')
                              AND NOT (l.locktype = 'relation' AND l.mode = 'AccessShareLock')))"""
        for _ in range(tries):
            process.send_signal(signal.SIGSTOP)
            if not wait_stopped(process):
                return False
            if self.query(busy)[0][0] == 0:
                return True
            process.send_signal(signal.SIGCONT)
            time.sleep(self.rng.uniform(0, 0.01))
        raise AssertionError(f"the run never stopped outside a write in {tries} tries")
