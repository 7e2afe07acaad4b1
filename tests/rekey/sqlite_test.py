"""velmora scan and rekey on SQLite through its ODBC driver (libsqliteodbc)."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import SqliteCase  # noqa: E402


class SqliteRekeyTest(SqliteCase):
    def test_scan_and_rekey_match_the_oracle(self):
        self.check_scan_and_rekey_against_the_oracle()

    def test_a_row_changed_meanwhile_is_left_alone_and_reported(self):
        self.check_changed_meanwhile(lambda other: (
            f"CREATE TRIGGER other_writer AFTER UPDATE OF secret ON busy WHEN NEW.id = 110 "
            f"BEGIN UPDATE busy SET secret = '{other}' WHERE id = 111; END"))

    def test_a_failure_inside_a_batch_undoes_it_and_the_next_run_goes_on(self):
        rows = [(i, oracle.encrypt(self.old, f"row {i} with a text of more than a block".encode()), oracle.PLAUSIBLE,
                 f"row {i} with a text of more than a block".encode()) for i in range(1, 501)]
        self.make_table("failing", rows)
        self.execute("CREATE TRIGGER disk_full BEFORE UPDATE OF secret ON failing WHEN NEW.id = 237 "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
        status, out, err = self.rekey("failing", "--batch", "25")
        self.assertEqual(status, 1, err)
        self.assertIn("disk full", err)
        now, old, new = self.table("failing"), self.original(rows), self.expected(rows)
        self.assertEqual([k for k in now if now[k] == new[k]], [str(i) for i in range(1, 226)])
        self.assertEqual(self.query("SELECT state, visited, rekeyed FROM velmora_rekey_progress"), [("running", 225, 225)])
        self.execute("DROP TRIGGER disk_full")
        status, out, err = self.rekey("failing", "--batch", "25")
        self.assertEqual(status, 0, err)
        self.assertIn("rekey: re-keyed 275;", err)
        self.assert_table("failing", new)

    def test_values_that_cannot_be_told_follow_the_table(self):
        self.check_undecided_values_follow_the_table()

    def test_a_kill_at_any_moment_then_a_rerun_rekeys_every_row_once(self):
        self.check_kill_and_resume()

    def test_more_than_one_job_part_or_process_is_refused_for_one_writer_at_a_time(self):
        rows = [(i, oracle.encrypt(self.old, b"a text long enough to be enciphered"), oracle.PLAUSIBLE, None)
                for i in range(1, 11)]
        self.make_table("single", rows)
        for more in (["--jobs", "2"], ["--parts", "2"], ["--join"]):
            with self.subTest(more=more):
                status, out, err = self.rekey("single", *more)
                self.assertEqual(status, 2, err)
                self.assertIn("takes one writer at a time; re-key it in one process with --jobs 1", err)
                self.assert_table("single", self.original(rows))
                self.assertFalse(self.has_progress())


if __name__ == "__main__":
    unittest.main()
