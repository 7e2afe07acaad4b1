"""Tables of rows made under an old key in a database, and the velmora command run on them
through ODBC; shared by the SQLite and the PostgreSQL tests."""
import subprocess
import time

import oracle
from fixture import EXE, KeysCase, command_environment

PROGRESS = "velmora_rekey_progress"


class DatabaseCase(KeysCase):
    """Subclasses provide connect_string, execute(sql, params=()), query(sql, params=())
    and the parameter mark."""

    mark = "?"
    folder_mode = 0o755

    # The table: KEY (integer or text), secret, note.
    def make_table(self, name, rows, text_keys=False):
        self.execute(f"DROP TABLE IF EXISTS {name}")
        key_type = "VARCHAR(20)" if text_keys else "INTEGER"
        self.execute(f"CREATE TABLE {name} (id {key_type} PRIMARY KEY, secret TEXT, note TEXT)")
        m = self.mark
        self.executemany(f"INSERT INTO {name} (id, secret, note) VALUES ({m}, {m}, {m})",
                         [(self.key_of(r[0], text_keys), r[1], f"note {r[0]}") for r in rows])

    @staticmethod
    def key_of(number, text_keys):
        return f"k{number:06d}" if text_keys else number

    def table(self, name):
        return {str(k): v for k, v in self.query(f"SELECT id, secret FROM {name}")}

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
            now = self.query(f"SELECT id, secret FROM {name} WHERE id IN ({', '.join(map(str, keys))})")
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
                self.assertEqual((status, out, err), (5, oracle.scan_report(keyed), ""))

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
                self.assertIn(f"rekey: re-keyed {plausible};", err)
                for r in keyed:
                    if r[2] == oracle.IMPLAUSIBLE:
                        self.assertIn(f"rekey: implausible, left alone: {r[0]}\n", err)
                self.assert_table(name, self.expected(rows, text_keys))

                status, out, err = self.rekey(name, *cp, "--allow-implausible")
                self.assertEqual(status, 0, err)
                self.assertIn("nothing to do", err)
                self.assert_table(name, self.expected(rows, text_keys))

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
        kills_inside = kills_early = ended_first = 0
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
                tables += 1
                name = f"killed{tables}"
                self.make_table(name, rows)
                continue
            process.kill()
            self.finish(process)
            now = self.table(name)
            self.assert_each_row_under_one_key(now, old, new)
            if self.partly_rekeyed(now, old, new):
                kills_inside += 1
            elif now == old:
                kills_early += 1
        print(f"kills inside a run: {kills_inside}; before it changed a row: {kills_early}; "
              f"runs that ended before their kill: {ended_first}")
        self.assertGreater(kills_inside, 0, "no kill landed inside the run; the test proved nothing")
        status, out, err = self.rekey(name)
        self.assertEqual(status, 0, err)
        self.assert_table(name, new, old=old)

    def check_jobs(self, count=2000):
        rows = self.rekeyable_rows(count)
        for name, jobs in (("one_job", "1"), ("four_jobs", "4")):
            self.make_table(name, rows)
            status, out, err = self.rekey(name, "--jobs", jobs, "--batch", "100")
            self.assertEqual(status, 0, err)
        self.assertEqual(self.table("one_job"), self.table("four_jobs"))
        self.assertEqual(self.table("four_jobs"), self.expected(rows))
        parts = self.query(f"SELECT COUNT(*) FROM {PROGRESS} WHERE run LIKE 'four_jobs.%' AND finished = 1")
        self.assertEqual(parts[0][0], 4)
