"""velmora scan and rekey on a PostgreSQL server through its ODBC driver (odbc-postgresql),
on a server that the test starts in a private folder (see database.py)."""
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import PostgresCase  # noqa: E402


class PostgresRekeyTest(PostgresCase):
    def test_scan_and_rekey_match_the_oracle(self):
        self.check_scan_and_rekey_against_the_oracle()

    def test_a_row_another_session_changes_meanwhile_is_left_alone_and_reported(self):
        """Another session changes row 111 and holds it, uncommitted: the run reads the row as
        it was, waits for it at its update, and when the other session commits, finds that
        the row no longer holds what it read."""
        rows, other = self.make_busy_table()
        writer = self.server.psql_session(self.database)
        try:
            writer.stdin.write(f"BEGIN; UPDATE busy SET secret = '{other}' WHERE id = 111;\n")
            writer.stdin.flush()
            self.wait_for("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND state = 'idle in transaction' AND backend_xid IS NOT NULL")
            run = self.start_rekey("busy", "--batch", "50")
            self.wait_for("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'", run)
            writer.stdin.write("COMMIT;\n")
            writer.stdin.close()
            self.assertEqual(writer.wait(timeout=60), 0, writer.stderr.read())
        finally:
            if writer.poll() is None:
                writer.kill()
        self.assert_changed_meanwhile(rows, other, *self.finish(run))

    def wait_for(self, count_query, run=None, seconds=60):
        deadline = time.monotonic() + seconds
        while self.query(count_query)[0][0] == 0:
            if run is not None and run.poll() is not None:
                self.fail(f"the run ended before it waited: {self.finish(run)}")
            self.assertLess(time.monotonic(), deadline, f"nothing came of: {count_query}")
            time.sleep(0.02)

    def test_a_kill_at_any_moment_then_a_rerun_rekeys_every_row_once(self):
        self.check_kill_and_resume()

    def test_four_jobs_give_the_table_of_one(self):
        self.check_jobs()

    def test_a_batch_larger_than_one_statement_takes_is_written_in_several(self):
        # A batch's rows go in statements of as many rows as ODBC can count the parameters of
        # (a SQLSMALLINT: 32,767, four a row here); 17,000 rows in one batch need three.
        rows = self.rekeyable_rows(17000)
        self.make_table("large_batch", rows)
        status, out, err = self.rekey("large_batch", "--batch", "17000")
        self.assertEqual(status, 0, err)
        self.assert_table("large_batch", self.expected(rows), old=self.original(rows))


if __name__ == "__main__":
    unittest.main()
