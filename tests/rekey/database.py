"""Tables of rows made under an old key in a database, and the velmora command run on them
through ODBC; shared by the SQLite and the PostgreSQL tests."""
import os
import random
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import oracle

EXE = os.environ["VELMORA_EXE"]


class DatabaseCase(unittest.TestCase):
    """Subclasses provide connect_string, execute(sql, params=()), query(sql, params=())
    and the parameter mark."""

    mark = "?"

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="velmora-rekey-db-")
        self.folder = Path(self._folder.name)
        os.chmod(self.folder, 0o755)
        self.rng = random.Random(os.urandom(8))
        self.old = oracle.random_key(self.rng)
        self.new = oracle.random_key(self.rng)
        self.old_file = oracle.write_key(self.folder, "old", self.old)
        self.new_file = oracle.write_key(self.folder, "new", self.new)

    def tearDown(self):
        self._folder.cleanup()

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
        return {str(k): v for k, v in self.query(f"SELECT id, secret FROM {name}")}

    def expected(self, rows, text_keys=False):
        return {str(self.key_of(r[0], text_keys)): oracle.rekeyed_value(r, self.new) for r in rows}

    def original(self, rows, text_keys=False):
        return {str(self.key_of(r[0], text_keys)): r[1] for r in rows}

    def args(self, table, *more):
        return ["--connect", self.connect_string, "--table", table, "--column", "secret", "--key-column", "id", *more]

    def run_velmora(self, *args, timeout=300):
        env = {k: v for k, v in os.environ.items() if k != "VELMORA_KEY_FILE"}
        done = subprocess.run([EXE, *args], capture_output=True, env=env, timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def rekey(self, table, *more):
        return self.run_velmora("rekey", "--from-key-file", str(self.old_file), "--to-key-file", str(self.new_file),
                                *self.args(table, *more))

    def scan(self, table, *more, key_file=None):
        return self.run_velmora("scan", "--key-file", str(key_file or self.old_file), *self.args(table, *more))

    def start_rekey(self, table, *more):
        env = {k: v for k, v in os.environ.items() if k != "VELMORA_KEY_FILE"}
        return subprocess.Popen([EXE, "rekey", "--from-key-file", str(self.old_file), "--to-key-file",
                                 str(self.new_file), *self.args(table, *more)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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
                oracle.check_scan(self, out, keyed)

                status, out, err = self.rekey(name, *cp, "--batch", "200")
                self.assertEqual(status, 5, err)
                self.assertIn("nothing was re-keyed", err)
                self.assertEqual(self.table(name), self.original(rows, text_keys))

                status, out, err = self.rekey(name, *cp, "--batch", "200", "--dry-run", "--allow-implausible")
                self.assertEqual(status, 5, err)
                self.assertIn("rekey: would re-key", err)
                self.assertEqual(self.table(name), self.original(rows, text_keys))

                status, out, err = self.rekey(name, *cp, "--batch", "200", "--allow-implausible")
                self.assertEqual(status, 5, err)
                plausible = sum(1 for r in rows if r[2] == oracle.PLAUSIBLE)
                undecided = oracle.left_alone(err)
                self.assertIn(f"rekey: re-keyed {plausible - len(undecided)};", err)
                self.assertEqual(oracle.left_alone(err, "implausible"),
                                 {r[0] for r in keyed if r[2] == oracle.IMPLAUSIBLE})
                after = self.table(name)
                oracle.check_rekeyed(self, keyed, after, self.new, err)

                # What is left is left alone again: nothing to do, but rows remain (status 5).
                status, out, err = self.rekey(name, *cp, "--allow-implausible")
                self.assertEqual(status, 5, err)
                self.assertIn("nothing to do", err)
                self.assertEqual(self.table(name), after)

    def check_kill_and_resume(self, count=3000):
        rows = [r for r in oracle.make_rows(self.rng, self.old, 1252, count) if r[2] != oracle.IMPLAUSIBLE
                and r[2] != oracle.NOT_CIPHERTEXT]
        old, new = self.original(rows), self.expected(rows)
        self.original_values = old
        tables = 1
        name = "killed1"
        self.make_table(name, rows)
        kills_inside = 0
        for attempt in range(12):
            if kills_inside >= 3:
                break
            process = self.start_rekey(name, "--batch", str(self.rng.choice([1, 3, 10])))
            # Wait until some batch is done, the run ends or a random time has passed (the
            # progress table may be locked for each look on a busy machine), then kill at a
            # random moment.
            deadline = time.monotonic() + self.rng.uniform(0.2, 2.0)
            while process.poll() is None and time.monotonic() < deadline and not self.some_rekeyed(name, new):
                time.sleep(0.005)
            time.sleep(self.rng.uniform(0, 0.05))
            if process.poll() is not None:
                # The run ended before the kill: it re-keyed every row once; go on with a new table.
                self.assertEqual(process.returncode, 0)
                self.assertEqual(self.table(name), new)
                tables += 1
                name = f"killed{tables}"
                self.make_table(name, rows)
                continue
            process.send_signal(signal.SIGKILL)
            process.wait()
            # Every row is now under one key or the other, never twice re-keyed; the kill
            # landed inside the run when some rows are under each.
            now = self.table(name)
            self.assertTrue(all(now[k] in (old[k], new[k]) for k in now))
            moved = sum(1 for k in now if now[k] == new[k] != old[k])
            if 0 < moved < sum(1 for k in now if new[k] != old[k]):
                kills_inside += 1
        self.assertGreater(kills_inside, 0, "no kill landed inside the run; the test proved nothing")
        status, out, err = self.rekey(name)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.table(name), new)

    def some_rekeyed(self, name, new):
        try:
            now = self.table(name)
        except Exception:  # locked for a moment
            return False
        return any(now[k] == new[k] for k in now if k in new and new[k] != self.original_values.get(k))

    def check_jobs(self, count=2000):
        rows = [r for r in oracle.make_rows(self.rng, self.old, 1252, count) if r[2] != oracle.IMPLAUSIBLE
                and r[2] != oracle.NOT_CIPHERTEXT]
        for name, jobs in (("one_job", "1"), ("four_jobs", "4")):
            self.make_table(name, rows)
            status, out, err = self.rekey(name, "--jobs", jobs, "--batch", "100")
            self.assertEqual(status, 0, err)
        self.assertEqual(self.table("one_job"), self.table("four_jobs"))
        self.assertEqual(self.table("four_jobs"), self.expected(rows))
        parts = self.query("SELECT COUNT(*) FROM velmora_rekey_progress WHERE run LIKE '%four_jobs%' AND state = 'finished'")
        self.assertEqual(parts[0][0], 4)
