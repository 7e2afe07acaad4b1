"""velmora scan and rekey on a PostgreSQL server through its ODBC driver (odbc-postgresql).

The test starts a server of its own: a new cluster in a private folder, listening only on
a Unix socket in that folder, on a port of its own, run by an unprivileged user when the
test runs as root (initdb refuses root). The server is stopped and the folder removed at
the end; a server that cannot start fails the tests."""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import DatabaseCase  # noqa: E402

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
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


class PostgresCase(DatabaseCase):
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

    def setUp(self):
        super().setUp()
        PostgresCase.count += 1
        self.database = f"rows{PostgresCase.count}"
        self.server.psql("postgres", f"CREATE DATABASE {self.database};")
        self.connect_string = (f"Driver=PostgreSQL ANSI;Servername={self.server.folder};Port={self.server.port};"
                               f"Database={self.database};Username=velmora;")

    def execute(self, sql, params=()):
        for p in params:
            sql = sql.replace("%s", literal(p), 1)
        self.server.psql(self.database, sql + ";")

    def executemany(self, sql, rows):
        statements = []
        for row in rows:
            statement = sql
            for p in row:
                statement = statement.replace("%s", literal(p), 1)
            statements.append(statement + ";")
        self.server.psql(self.database, "BEGIN;\n" + "\n".join(statements) + "\nCOMMIT;\n")

    def query(self, sql, params=()):
        out = self.server.psql(self.database, sql + ";")
        if out.endswith("\n"):
            out = out[:-1]  # psql's own line end after the last record
        rows = []
        for record in out.split(RECORD):
            if record == "":
                continue
            fields = [None if f == NULL else f for f in record.split(FIELD)]
            rows.append(tuple(int(f) if f is not None and f.lstrip("-").isdigit() else f for f in fields))
        return rows

    def table(self, name):
        return {str(k): v for k, v in self.query(f"SELECT id, secret FROM {name}")}

    def has_progress(self):
        return bool(self.query("SELECT 1 FROM pg_tables WHERE tablename = 'velmora_rekey_progress'"))


class PostgresRekeyTest(PostgresCase):
    def test_scan_and_rekey_match_the_oracle(self):
        self.check_scan_and_rekey_against_the_oracle()

    def test_a_row_changed_meanwhile_is_left_alone_and_reported(self):
        rows = [(i, oracle.encrypt(self.old, f"row {i} with a text of more than a block".encode()), oracle.PLAUSIBLE,
                 f"row {i} with a text of more than a block".encode()) for i in range(1, 301)]
        self.make_table("busy", rows)
        other = oracle.encrypt(self.old, b"written by another writer meanwhile")
        self.execute(f"""CREATE FUNCTION other_writer() RETURNS trigger AS $$
            BEGIN UPDATE busy SET secret = '{other}' WHERE id = 111; RETURN NEW; END $$ LANGUAGE plpgsql;
            CREATE TRIGGER other_writer AFTER UPDATE OF secret ON busy FOR EACH ROW WHEN (NEW.id = 110)
            EXECUTE FUNCTION other_writer()""")
        status, out, err = self.rekey("busy", "--batch", "50")
        self.assertEqual(status, 5, err)
        self.assertIn("rekey: changed meanwhile, left alone: 111\n", err)
        expected = self.expected(rows)
        expected["111"] = other
        self.assert_table("busy", expected)

    def test_a_kill_at_any_moment_then_a_rerun_rekeys_every_row_once(self):
        self.check_kill_and_resume()

    def test_four_jobs_give_the_table_of_one(self):
        self.check_jobs()


if __name__ == "__main__":
    unittest.main()
