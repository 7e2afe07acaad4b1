"""velmora rekey runs that meet on one table, on SQLite and on PostgreSQL: two runs started
together, a run and its reverse, a killed run taken over by two runs at once, a stopped run
taken over with --take-over. Exit status 6 means that another run holds the table's column.

Nothing here assumes that a killed or stopped run had made anything (a progress table, a
claim, a batch): what a run did is read from the data. Kills and stops come at random
moments; the seed printed at the start repeats the rows and the moments' choices."""
import signal
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import PostgresCase, SqliteCase  # noqa: E402

HELD = 6


def kill_if_running(process):
    if process.poll() is None:
        process.kill()
    process.communicate()


class ConcurrencyChecks:
    count = 1500

    def make(self, name, count=None):
        rows = self.rekeyable_rows(count or self.count)
        self.make_table(name, rows)
        return rows, self.original(rows), self.expected(rows)

    def start(self, name, *more):
        process = self.start_rekey(name, *more)
        self.addCleanup(kill_if_running, process)
        return process

    def assert_ends(self, ends):
        """Each run re-keyed to the end or found the column held by another; one re-keyed."""
        for status, err in ends:
            self.assertIn(status, (0, HELD), err)
            if status == HELD:
                self.assertIn("another run holds", err)
        self.assertIn(0, [status for status, _ in ends], [err for _, err in ends])

    def test_two_runs_started_together_rekey_every_row_once(self):
        seen = []
        for round in range(1, 4):
            with self.subTest(round=round):
                name = f"together{round}"
                rows, old, new = self.make(name)
                first = self.start(name, "--batch", "10")
                time.sleep(self.rng.uniform(0, 0.3))
                second = self.start(name, "--batch", "10")
                ends = [self.finish(first), self.finish(second)]
                seen.append(tuple(status for status, _ in ends))
                self.assert_ends(ends)
                self.assert_table(name, new, old=old)
        print(f"exit status of the two runs, each round: {seen}")

    def test_a_run_its_reverse_and_the_forward_run_again(self):
        rows, old, new = self.make("there_and_back")
        forward, back = (self.old_file, self.new_file), (self.new_file, self.old_file)
        for step, (keys, expected) in enumerate(((forward, new), (back, old), (forward, new)), 1):
            with self.subTest(step=step):
                status, out, err = self.rekey("there_and_back", "--batch", "100", keys=keys)
                self.assertEqual(status, 0, err)
                self.assert_table("there_and_back", expected)

    def test_a_killed_run_is_taken_over_by_two_runs_started_together(self):
        for attempt in range(1, 6):
            name = f"killed{attempt}"
            rows, old, new = self.make(name)
            process = self.start(name, "--batch", str(self.rng.choice([1, 5, 20])))
            if self.rng.random() < 0.25:
                time.sleep(self.rng.uniform(0, 0.1))  # early: most likely before the run has made anything
            else:
                self.wait_for_a_batch(process, name, self.watched_keys(rows), new, self.rng.uniform(0, 1.0))
                time.sleep(self.rng.uniform(0, 0.2))
            if process.poll() is not None:
                status, err = self.finish(process)
                self.assertEqual(status, 0, err)
                self.assert_table(name, new, old=old)
                continue  # it ended before its kill: again, on a new table
            process.kill()
            self.finish(process)
            now = self.table(name)
            self.assert_each_row_under_one_key(now, old, new)
            moment = ("inside the run" if self.partly_rekeyed(now, old, new) else
                      "before it changed a row" if now == old else "after its last batch")
            print(f"killed {moment}")
            first = self.start(name, "--batch", "10")
            time.sleep(self.rng.uniform(0, 0.1))
            second = self.start(name, "--batch", "10")
            ends = [self.finish(first), self.finish(second)]
            print(f"exit status of the two runs that took over: {[status for status, _ in ends]}")
            self.assert_ends(ends)
            self.assert_table(name, new, old=old)
            return
        self.fail("five runs ended before their kill; the test proved nothing")

    def test_a_stopped_run_taken_over_writes_nothing_more_and_exits_6(self):
        self.let_readers_beside_writers()
        for attempt in range(1, 6):
            name = f"stopped{attempt}"
            rows, old, new = self.make(name)
            process = self.start(name, "--batch", "5")
            self.wait_for_a_batch(process, name, self.watched_keys(rows), new, 120)
            if not self.stop_outside_writes(process):
                status, err = self.finish(process)
                self.assertEqual(status, 0, err)
                continue  # it ended before it was stopped: again, on a new table
            if not self.partly_rekeyed(self.table(name), old, new):
                process.send_signal(signal.SIGCONT)
                status, err = self.finish(process)
                self.assertEqual(status, 0, err)
                continue  # stopped after its last row: again, on a new table
            status, out, err = self.rekey(name, "--batch", "50", "--take-over")
            self.assertEqual(status, 0, err)
            self.assert_table(name, new, old=old)
            # Rows under the old key after its position: a run that goes on writing re-keys them.
            texts = [oracle.random_text(self.rng, 1252, 40) for _ in range(20)]
            more = [(self.count + i, oracle.encrypt(self.old, t), oracle.PLAUSIBLE, t) for i, t in enumerate(texts, 1)]
            m = self.mark
            self.executemany(f"INSERT INTO {name} (id, secret, note) VALUES ({m}, {m}, {m})",
                             [(r[0], r[1], "added") for r in more])
            process.send_signal(signal.SIGCONT)
            status, err = self.finish(process)
            self.assertEqual(status, HELD, err)
            self.assert_table(name, {**new, **self.original(more)}, "the stopped run wrote after losing its claim")
            status, out, err = self.rekey(name)
            self.assertEqual(status, 0, err)
            self.assert_table(name, {**new, **self.expected(more)})
            return
        self.fail("five runs ended before they could be stopped inside; the test proved nothing")


class SqliteConcurrencyTest(ConcurrencyChecks, SqliteCase):
    pass


class PostgresConcurrencyTest(ConcurrencyChecks, PostgresCase):
    pass


if __name__ == "__main__":
    unittest.main()
