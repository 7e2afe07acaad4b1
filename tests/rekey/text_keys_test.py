"""Text keys that the ANSI code page cannot hold (Hangul, in a machine of code page 1252, as
the tests run velmora.exe under Wine and as the Linux command judges by default): scan names
such rows by their keys, and a run stopped part-way goes on after the last key it committed,
on SQLite and on PostgreSQL. Every value is held against the oracle."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import PostgresCase, SqliteCase  # noqa: E402

HANGUL = [w for w in oracle.WORDS[949] if all("\uac00" <= c <= "\ud7a3" for c in w)]
BATCH = 25


class TextKeyChecks:
    def hangul_table(self, name, rows):
        """The rows keyed '한국어-1', '고객-2', ...: {key: row}, the key in each row's place."""
        keyed = {}
        for row in rows:
            key = f"{HANGUL[row[0] % len(HANGUL)]}-{row[0]}"
            keyed[key] = (key,) + row[1:]
        self.execute(f"CREATE TABLE {name} (id VARCHAR(40) NOT NULL PRIMARY KEY, secret TEXT)")
        self.insert(name, "id, secret", [(k, r[1]) for k, r in keyed.items()])
        return keyed

    def test_scan_names_the_rows_by_their_keys(self):
        keyed = self.hangul_table("scanned", oracle.make_rows(self.rng, self.old, 1252, 400))
        status, out, err = self.scan("scanned")
        self.assertEqual((status, err), (5, ""))
        # The rows in the database's order of the keys: the order of their code points.
        oracle.check_scan(self, out, [keyed[k] for k in sorted(keyed)], self.report)

    def test_a_run_stopped_part_way_goes_on_after_its_last_key(self):
        keyed = self.hangul_table("stopped", self.rekeyable_rows(400))
        order = sorted(keyed)
        old = {k: r[1] for k, r in keyed.items()}
        new = {k: oracle.rekeyed_value(r, self.new) for k, r in keyed.items()}
        # The update of one row in the middle fails: the batches before it stay done.
        changing = [i for i, k in enumerate(order) if keyed[k][2] == oracle.PLAUSIBLE and len(order) // 3 <= i]
        failing = self.rng.choice(changing[:len(changing) // 2])
        self.script(self.stop_at("stopped", order[failing]))
        status, out, err = self.rekey("stopped", "--batch", str(BATCH))
        self.assertEqual(status, 1, err)
        self.assertIn("disk full", err)
        done = set(order[:failing // BATCH * BATCH])
        self.assert_table("stopped", {k: new[k] if k in done else old[k] for k in order},
                          f"not the batches before {order[failing]} alone", old=old)

        self.script(self.go_on("stopped"))
        status, out, err = self.rekey("stopped", "--batch", str(BATCH))
        self.assertEqual(status, 0, err)
        left = sum(1 for k in order if k not in done and keyed[k][2] == oracle.PLAUSIBLE)
        self.assertIn(f"rekey: re-keyed {left};", err)
        self.assertIn("already under the new key: 0\n", err, "the run did not go on after its last key")
        self.assert_table("stopped", new, old=old)


class SqliteTextKeysTest(TextKeyChecks, SqliteCase):
    @staticmethod
    def stop_at(table, key):
        return (f"CREATE TRIGGER disk_full BEFORE UPDATE OF secret ON {table} WHEN NEW.id = '{key}' "
                f"BEGIN SELECT RAISE(ABORT, 'disk full'); END")

    @staticmethod
    def go_on(table):
        return "DROP TRIGGER disk_full"


class PostgresTextKeysTest(TextKeyChecks, PostgresCase):
    @staticmethod
    def stop_at(table, key):
        return (f"CREATE FUNCTION disk_full() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'disk full'; END $$ "
                f"LANGUAGE plpgsql; CREATE TRIGGER disk_full BEFORE UPDATE OF secret ON {table} FOR EACH ROW "
                f"WHEN (NEW.id = '{key}') EXECUTE FUNCTION disk_full()")

    @staticmethod
    def go_on(table):
        return f"DROP TRIGGER disk_full ON {table}"


if __name__ == "__main__":
    unittest.main()
