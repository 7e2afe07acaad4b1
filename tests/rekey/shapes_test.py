"""velmora rekey on every table shape of shapes.py, on SQLite and on PostgreSQL: each case in
a database of its own, its rows in a random order, and the end that the case names.
VELMORA_TEST_SHAPES=WORDS runs only the cases whose name holds WORDS."""
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from database import PostgresCase, SqliteCase  # noqa: E402
from shapes import REKEYED, SHAPES, Text  # noqa: E402


def brief(err, most=800):
    return err if len(err) <= most else err[:most] + f"... ({len(err)} characters)"


class ShapesChecks:
    run_timeout = 120  # a run of a few dozen rows that takes longer is in a loop

    def run_shape(self, *args):
        try:
            return self.run_velmora(*args, timeout=self.run_timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"velmora {args[0]} did not end in {self.run_timeout} s; it was killed")

    def test_every_row_rekeyed_once_or_the_run_refused_with_nothing_written(self):
        self.other = self.other_key(self.old, self.new)
        only = os.environ.get("VELMORA_TEST_SHAPES", "")
        shapes = [s for s in SHAPES if s.has(self.dialect) and only in s.name]
        self.assertGreater(len(shapes), 0 if only else 20)
        for shape in shapes:
            with self.subTest(shape.name):
                self.check_shape(shape)

    def stored(self, value, pad):
        """The column's value for a row's field: Text enciphered under its key, padded."""
        if not isinstance(value, Text):
            return value
        key = {"old": self.old, "new": self.new, "other": self.other}[value.under]
        return oracle.encrypt(key, value.text).ljust(pad)

    def snapshot(self, rows, pad):
        """The table's rows in a fixed order, the re-keyed column (the last) without pad blanks."""
        out = []
        for row in self.query(f"SELECT {rows.columns} FROM {rows.table}", convert=False):
            value = row[-1].rstrip(" ") if pad and row[-1] is not None else row[-1]
            out.append(tuple(row[:-1]) + (value,))
        return sorted(out, key=repr)

    def assert_rows(self, tables, pad, expected, message):
        """Each table's rows are the expected ones; a failure shows the first that differ."""
        for rows, want in zip(tables, expected):
            have = self.snapshot(rows, pad)
            if have != want:
                lost, found = [r for r in want if r not in have], [r for r in have if r not in want]
                self.fail(f"{message}: {rows.table}: {len(lost)} of {len(want)} rows differ; the first expected: "
                          f"{brief(repr(lost[:2]), 300)}, found instead: {brief(repr(found[:2]), 300)}")

    def check_shape(self, shape):
        self.new_database()
        dialect = self.dialect
        self.script(shape.pick(shape.create, dialect))
        tables = shape.pick(shape.rows, dialect)
        rekeyed = {}  # each value made under the old key (without pad) -> the same text under the new one
        for rows in tables:
            made = rows.make(self.rng)
            self.rng.shuffle(made)
            for row in made:
                text = row[-1]
                if isinstance(text, Text) and text.under in ("old", "new"):
                    rekeyed[oracle.encrypt(self.old if text.under == "old" else self.new, text.text)] = \
                        oracle.encrypt(self.new, text.text)
            self.insert(rows.table, rows.columns, [tuple(self.stored(v, shape.pad) for v in row) for row in made])
        before = [self.snapshot(rows, shape.pad) for rows in tables]

        connect = self.connect_string
        if shape.connect == "mistyped":
            missing = self.folder / "mistyped.db"
            connect = f"Driver=SQLite3;Database={missing};Timeout=60000"
        args = ["--connect", connect, *shape.args]
        scan_args = [a for a in args if a not in ("--allow-implausible",)]
        if "--batch" not in args:
            args += ["--batch", "4"]
        status, out, err = self.run_shape("rekey", *self.key_args(None), *args)
        if shape.end == REKEYED:
            self.assertEqual(status, 0, brief(err))
            first = [row[:-1] + (rekeyed.get(row[-1], row[-1]),) for row in before[0]]
            expected = [sorted(first, key=repr)] + before[1:]
            self.assert_rows(tables, shape.pad, expected, "not every value under the new key exactly once, "
                             "or other columns changed")
            status, out, err = self.run_shape("rekey", *self.key_args(None), *args)
            self.assertEqual(status, 0, "a second run: " + brief(err))
            self.assert_rows(tables, shape.pad, expected, "a second run changed the table")
        else:
            runs = [(status, err)]
            if shape.scan_too:
                status, out, err = self.run_shape("scan", "--key-file", str(self.old_file), *scan_args)
                runs.append((status, err))
            for status, err in runs:
                self.assertEqual(status, shape.end, brief(err))
            self.assert_rows(tables, shape.pad, before, "the refused run wrote")
            if shape.connect == "mistyped":
                self.assertFalse(missing.exists(), "a database file was made for a mistyped name")
            if shape.end == 2:
                self.assertFalse(self.has_progress(), "the refused run made the progress table")
            for status, err in runs:
                for pattern in shape.pick(shape.says, dialect, ()):
                    self.assertTrue(re.search(pattern, err, re.S), f"stderr lacks /{pattern}/: {brief(err)}")
        probe = shape.pick(shape.probe, dialect, None)
        if probe:
            sql, check = probe
            self.assertIsNone(check(self.query(sql)))


class SqliteShapesTest(ShapesChecks, SqliteCase):
    pass


class PostgresShapesTest(ShapesChecks, PostgresCase):
    pass


if __name__ == "__main__":
    unittest.main()
