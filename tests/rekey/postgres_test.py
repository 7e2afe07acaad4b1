"""velmora scan and rekey on a PostgreSQL server through its ODBC driver (odbc-postgresql),
on a server that the test starts in a private folder (see database.py)."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import PostgresCase  # noqa: E402


class PostgresRekeyTest(PostgresCase):
    def test_scan_and_rekey_match_the_oracle(self):
        self.check_scan_and_rekey_against_the_oracle()

    def test_a_row_changed_meanwhile_is_left_alone_and_reported(self):
        self.check_changed_meanwhile(lambda other: f"""CREATE FUNCTION other_writer() RETURNS trigger AS $$
            BEGIN UPDATE busy SET secret = '{other}' WHERE id = 111; RETURN NEW; END $$ LANGUAGE plpgsql;
            CREATE TRIGGER other_writer AFTER UPDATE OF secret ON busy FOR EACH ROW WHEN (NEW.id = 110)
            EXECUTE FUNCTION other_writer()""")

    def test_a_kill_at_any_moment_then_a_rerun_rekeys_every_row_once(self):
        self.check_kill_and_resume()

    def test_four_jobs_give_the_table_of_one(self):
        self.check_jobs()


if __name__ == "__main__":
    unittest.main()
