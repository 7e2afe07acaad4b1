"""velmora scan and rekey over standard input, --lines and --csv, against the oracle."""
import json
import os
import random
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import oracle  # noqa: E402
from fixture import EXE, KeysCase  # noqa: E402


class StreamCase(KeysCase):
    def rekey(self, *args, input=b"", timeout=300):
        return self.run_velmora("rekey", "--from-key-file", str(self.old_file), "--to-key-file", str(self.new_file),
                                *args, input=input, timeout=timeout)

    def scan(self, *args, input=b"", timeout=300):
        return self.run_velmora("scan", "--key-file", str(self.old_file), *args, input=input, timeout=timeout)


def lines_input(rows, endings):
    return b"".join(r[1].encode("ascii") + endings[i % len(endings)] for i, r in enumerate(rows))


def csv_quote(field: str, always=False) -> str:
    if always or any(c in field for c in ',"\r\n'):
        return '"' + field.replace('"', '""') + '"'
    return field


def csv_input(rows, rng, value_for):
    """A CSV export: an id, the ciphertext (now and then quoted) and two other columns that
    hold commas, quotes and line breaks; `value_for(row)` gives the ciphertext column."""
    out = ["id,note,secret,tail\r\n"]
    for r in rows:
        note = rng.choice(["plain", 'say "hi", twice', "two\r\nlines", "", "comma, here", "ünï"])
        quoted = rng.random() < 0.3
        out.append(f"{r[0]},{csv_quote(note)},{csv_quote(value_for(r), quoted)},{csv_quote(str(r[0]*7))}\r\n")
    return "".join(out).encode("utf-8")


class LinesTest(StreamCase):
    def test_scan_and_rekey_match_the_oracle_in_both_code_pages(self):
        for codepage in (1252, 949):
            with self.subTest(codepage=codepage):
                rows = oracle.make_rows(self.rng, self.old, codepage, 400, nulls=False)
                data = lines_input(rows, [b"\n", b"\r\n"])
                status, out, err = self.scan("--codepage", str(codepage), "--lines", input=data)
                oracle.check_scan(self, out.decode(), rows, self.report)
                self.assertEqual((status, err), (5, ""))

                status, out, err = self.rekey("--codepage", str(codepage), "--lines", input=data)
                self.assertEqual((status, out), (5, b""), err)
                self.assertIn("nothing was re-keyed", err)

                status, out, err = self.rekey("--codepage", str(codepage), "--lines", "--allow-implausible", input=data)
                self.assertEqual(status, 5, err)
                undecided = oracle.left_alone(self.report)
                expected = [oracle.rekeyed_value(r, self.new, undecided) for r in rows]
                self.assertEqual(out, lines_input([(0, v) for v in expected], [b"\n", b"\r\n"]))
                plausible = sum(1 for r in rows if r[2] == oracle.PLAUSIBLE)
                short = sum(1 for r in rows if r[2] == oracle.SHORT)
                self.assertIn(f"rekey: re-keyed {plausible - len(undecided)}; unchanged, shorter than 16 bytes: "
                              f"{short};", err)
                for r in rows:
                    if r[2] == oracle.PLAUSIBLE and str(r[0]) not in undecided:
                        self.assertEqual(oracle.decipher(self.new, expected[r[0] - 1]), r[3])

                status, out, err = self.run_velmora("scan", "--key-file", str(self.new_file), "--codepage",
                                                    str(codepage), "--lines", input=out)
                # Under the new key every re-keyed row reads as text: only the rows left alone
                # (another key's, and those undecided) may be listed.
                listed = {key for key, cls, _ in self.report if cls in ("implausible", "undecided")}
                left = {str(r[0]) for r in rows if r[2] == oracle.IMPLAUSIBLE} | undecided
                self.assertTrue(listed <= left, (listed - left, out))

    def test_the_input_waits_in_a_temporary_file_that_leaves_no_trace_and_must_be_made(self):
        rows = [r for r in oracle.make_rows(self.rng, self.old, 1252, 50, nulls=False) if r[2] == oracle.PLAUSIBLE]
        data = lines_input(rows, [b"\n"])
        source = self.folder / "input.txt"
        source.write_bytes(data)
        spool = self.folder / "tmp"
        spool.mkdir()
        # On a pipe the input's copy is made first; from --input FILE only the verdicts' file.
        cases = [(spool, (), 0, None), (self.folder / "missing", (), 1, "the input"),
                 (spool, ("--input", str(source)), 0, None),
                 (self.folder / "missing", ("--input", str(source)), 1, "the verdicts")]
        for folder, more, status_wanted, holding in cases:
            with self.subTest(folder=folder.name, more=more):
                old = os.environ.get("TMPDIR")
                os.environ["TMPDIR"] = str(folder)
                try:
                    status, out, err = self.rekey("--lines", *more, input=b"" if more else data)
                finally:
                    if old is None:
                        del os.environ["TMPDIR"]
                    else:
                        os.environ["TMPDIR"] = old
                self.assertEqual(status, status_wanted, err)
                if status_wanted:
                    self.assertEqual(out, b"")
                    self.assertIn(f"cannot make the temporary file that holds {holding}", err)
                    self.assertIn("nothing was written", err)
                else:
                    self.assertEqual(out, lines_input([(0, oracle.rekeyed_value(r, self.new)) for r in rows], [b"\n"]))
        self.assertEqual(list(spool.iterdir()), [])

    def test_values_the_test_cannot_tell_are_rekeyed_in_a_clean_input_and_left_in_a_mixed_one(self):
        # One-block passwords of printable ASCII: the test of text cannot tell them from another
        # key's bytes (most are undecided). Words are text; values of another key are not.
        printable = "".join(chr(c) for c in range(0x20, 0x7F))
        passwords = [(i, "".join(self.rng.choice(printable) for _ in range(16)).encode()) for i in range(1, 31)]
        words = [(30 + i, oracle.random_text(self.rng, 1252, 60)) for i in range(1, 31)]
        clean = [(i, oracle.encrypt(self.old, t), oracle.PLAUSIBLE, t) for i, t in passwords + words]
        status, out, err = self.rekey("--lines", input=lines_input(clean, [b"\n"]))
        self.assertEqual(status, 0, err)
        self.assertEqual(out, lines_input([(0, oracle.rekeyed_value(r, self.new)) for r in clean], [b"\n"]))

        other = oracle.random_key(self.rng)
        foreign = [(60 + i, oracle.encrypt(other, oracle.random_text(self.rng, 1252, 64)), oracle.IMPLAUSIBLE, None)
                   for i in range(1, 4)]
        mixed = clean + foreign
        status, out, err = self.rekey("--lines", "--allow-implausible", input=lines_input(mixed, [b"\n"]))
        self.assertEqual(status, 5, err)
        undecided = oracle.left_alone(self.report)
        self.assertTrue(undecided, err)  # most of the passwords
        self.assertTrue(undecided <= {str(i) for i, _ in passwords}, err)
        expected = [oracle.rekeyed_value(r, self.new, undecided) for r in mixed]
        self.assertEqual(out, lines_input([(0, v) for v in expected], [b"\n"]))

    def test_all_plausible_exits_0_and_dry_run_writes_nothing(self):
        # Keyed by line number, as --lines reports them.
        rows = [(i + 1, *r[1:]) for i, r in enumerate(
            r for r in oracle.make_rows(self.rng, self.old, 1252, 200, nulls=False)
            if r[2] in (oracle.PLAUSIBLE, oracle.SHORT))]
        data = lines_input(rows, [b"\n"])
        status, out, err = self.scan("--lines", input=data)
        oracle.check_scan(self, out.decode(), rows, self.report)
        # A one-block text may be undecided (the test of text cannot always tell it from
        # another key's bytes): scan then says so by its status. rekey re-keys it all the
        # same, since every other row is text under the old key.
        undecided = oracle.left_alone(self.report)
        self.assertEqual((status, err), (5 if undecided else 0, ""), out)
        status, out, err = self.rekey("--lines", "--dry-run", input=data)
        self.assertEqual((status, out), (0, b""), err)
        self.assertIn("rekey: would re-key", err)
        status, out, err = self.rekey("--lines", input=data)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, lines_input([(0, oracle.rekeyed_value(r, self.new)) for r in rows], [b"\n"]))
        self.assertIn(f"rekey: from the key with check value {oracle.check_value(self.old)} to the key with check "
                      f"value {oracle.check_value(self.new)}\n", err)

    def test_an_over_long_line_is_refused_with_its_number_and_nothing_written(self):
        # (A value that decodes to more than 4096 bytes is a row left alone: tests/cli/surface_test.py.)
        good = oracle.encrypt(self.old, b"a text long enough to be enciphered")
        data = (good + "\n") * 3 + "A" * (1024 * 1024 + 1) + "\n" + good + "\n"
        status, out, err = self.rekey("--lines", input=data.encode())
        self.assertEqual((status, out), (2, b""), err)
        self.assertIn("line 4: ", err)
        self.assertIn("longer than 1048576 bytes", err)


class CsvTest(StreamCase):
    def test_scan_and_rekey_match_the_oracle_byte_for_byte(self):
        for codepage in (1252, 949):
            with self.subTest(codepage=codepage):
                rows = [r for r in oracle.make_rows(self.rng, self.old, codepage, 300, nulls=False)]
                seed = self.rng.random()
                data = csv_input(rows, random.Random(seed), lambda r: r[1])
                status, out, err = self.scan("--codepage", str(codepage), "--csv", "--column", "secret",
                                             "--key-column", "id", input=data)
                self.assertEqual((status, err), (5, ""))
                oracle.check_scan(self, out.decode(), rows, self.report)
                status, out, err = self.rekey("--codepage", str(codepage), "--csv", "--column", "secret",
                                              "--key-column", "id", "--allow-implausible", input=data)
                self.assertEqual(status, 5, err)
                undecided = oracle.left_alone(self.report)
                expected = csv_input(rows, random.Random(seed), lambda r: oracle.rekeyed_value(r, self.new, undecided))
                self.assertEqual(out, expected)
                status, out, err = self.rekey("--codepage", str(codepage), "--csv", "--column", "secret", input=data)
                self.assertEqual((status, out), (5, b""), err)

    def test_an_input_of_many_buffers_with_records_across_their_edges_is_rekeyed_byte_for_byte(self):
        # Notes of up to 300 KB with line breaks make records that span the reader's buffers
        # at every offset, and an input of several megabytes.
        rows = oracle.make_rows(self.rng, self.old, 1252, 120, nulls=False)
        rows = [r for r in rows if r[2] in (oracle.PLAUSIBLE, oracle.SHORT)]
        notes = {r[0]: "x\r\n" * self.rng.randrange(0, 100000) + '"' * self.rng.randrange(0, 3) for r in rows}

        def export(value_for):
            out = ["id,note,secret\r\n"]
            for r in rows:
                out.append(f"{r[0]},{csv_quote(notes[r[0]], True)},{value_for(r)}\r\n")
            return "".join(out).encode()

        data = export(lambda r: r[1])
        self.assertGreater(len(data), 4 * 1024 * 1024)
        status, out, err = self.rekey("--csv", "--column", "secret", "--key-column", "id", input=data)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, export(lambda r: oracle.rekeyed_value(r, self.new)))
        lines = b"".join(r[1].encode() + b"\n" for r in rows) * 300
        status, out, err = self.rekey("--lines", input=lines)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"".join(oracle.rekeyed_value(r, self.new).encode() + b"\n" for r in rows) * 300)

    def test_without_a_key_column_the_rows_are_named_by_their_line(self):
        values = [oracle.encrypt(self.old, b"a text long enough to be enciphered"),
                  oracle.implausible_value(self.rng, self.old, 64)]
        data = f'k,v\n1,"{values[0]}"\n"2\nsecond line",{values[1]}\n'.encode()
        status, out, err = self.scan("--csv", "--column", "v", input=data)
        self.assertEqual(status, 5, err)
        self.assertIn("implausible row: 3\n", out.decode())

    def test_malformed_csv_is_refused_with_its_line_and_nothing_written(self):
        good = oracle.encrypt(self.old, b"a text long enough to be enciphered")
        head = f"id,secret\n1,{good}\n2,{good}\n"
        cases = [
            (head + '3,"unclosed\n4,x\n', 4, "not closed"),
            (head + '3,ab"c\n', 4, "quote inside an unquoted"),
            (head + "3,x,y\n", 4, "3 fields where the header has 2"),
            (head + '3,"x"y\n', 4, "after its closing quote"),
            (head + f'"3\nmore",{good}\n4\n', 6, "1 fields where the header has 2"),
            ("id,other\n1,x\n", 1, "no column 'secret'"),
        ]
        for data, line, fragment in cases:
            with self.subTest(fragment):
                status, out, err = self.rekey("--csv", "--column", "secret", input=data.encode())
                self.assertEqual((status, out), (2, b""), err)
                self.assertIn(f"line {line}: ", err)
                self.assertIn(fragment, err)
                self.assertEqual(err.count("\n"), 1, err)


BOM = b"\xef\xbb\xbf"


class ByteOrderMarkTest(StreamCase):
    def test_a_byte_order_mark_is_passed_through_and_the_first_line_read_without_it(self):
        # Texts of two blocks or more, and short ones: a one-block text may be undecided now
        # and then (about one in two hundred), and this test holds the counts exactly.
        rows = [r for r in oracle.make_rows(self.rng, self.old, 1252, 60, nulls=False)
                if r[2] == oracle.SHORT or (r[2] == oracle.PLAUSIBLE and len(r[3]) >= 32)]
        rows.sort(key=lambda r: r[2] != oracle.PLAUSIBLE)  # the first line is enciphered

        def lines(value):
            return b"".join(value(r).encode("ascii") + b"\r\n" for r in rows)

        def csv(header, value):
            fields = {"id": lambda r: str(r[0]), "secret": value, "note": lambda r: "n" + str(r[0])}
            out = [",".join(header)] + [",".join(fields[h](r) for h in header) for r in rows]
            return "".join(line + "\n" for line in out).encode("utf-8")

        csv_args = ["--csv", "--column", "secret", "--key-column", "id"]
        cases = [
            ("--lines", ["--lines"], lines),
            ("--csv, the ciphertexts' column first", csv_args, lambda v: csv(("secret", "id", "note"), v)),
            ("--csv, the key column first", csv_args, lambda v: csv(("id", "note", "secret"), v)),
        ]
        for name, args, make in cases:
            with self.subTest(name):
                data = BOM + make(lambda r: r[1])
                status, out, err = self.scan(*args, input=data)
                self.assertEqual((status, oracle.summary_facts(out.decode()), err), (0, oracle.scan_report(rows), ""))
                status, out, err = self.rekey(*args, input=data)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, BOM + make(lambda r: oracle.rekeyed_value(r, self.new)))


RECORDED = Path(__file__).resolve().parents[1] / "data" / "rekey" / "streams"


class RecordedStreamTest(StreamCase):
    """The inputs of tests/data/rekey/streams (CSV and lines of every form the command takes,
    and some it refuses), re-keyed on a pipe and from --input FILE: each run writes exactly
    what the command wrote for them before it read its input a record at a time, and ends
    with the same status; a refused run writes nothing."""

    def setUp(self):
        super().setUp()
        recorded = json.loads((RECORDED / "cases.json").read_text())
        self.old_file = self.key_file("recorded-old", bytes.fromhex(recorded["old_key"]))
        self.new_file = self.key_file("recorded-new", bytes.fromhex(recorded["new_key"]))
        self.cases = recorded["cases"]

    def test_rekey_writes_what_it_wrote_before_on_a_pipe_and_from_a_file(self):
        self.assertGreaterEqual(len(self.cases), 10)
        for case in self.cases:
            data = (RECORDED / f"{case['name']}.in").read_bytes()
            expected = (RECORDED / f"{case['name']}.out").read_bytes()
            for source in ("pipe", "file"):
                with self.subTest(case["name"], source=source):
                    if source == "pipe":
                        status, out, err = self.rekey(*case["args"], input=data)
                    else:
                        path = self.folder / f"{case['name']}.in"
                        path.write_bytes(data)
                        status, out, err = self.rekey(*case["args"], "--input", str(path))
                        self.assertEqual(path.read_bytes(), data)
                    self.assertEqual(status, case["status"], err)
                    self.assertEqual(out, expected)

    def test_scan_reads_a_file_as_it_reads_a_pipe(self):
        for case in self.cases[:4]:
            args = [a for a in case["args"] if a not in ("--allow-implausible", "--dry-run")]
            data = (RECORDED / f"{case['name']}.in").read_bytes()
            path = self.folder / "input"
            path.write_bytes(data)
            scan = ["scan", "--key-file", str(self.old_file), *args, "--json"]
            piped = self.run_velmora(*scan, input=data)
            from_file = self.run_velmora(*scan, "--input", str(path))
            with self.subTest(case["name"]):
                self.assertEqual(piped[0], from_file[0], from_file[2])
                facts = [{k: v for k, v in json.loads(run[1]).items()
                          if k not in ("elapsed_seconds", "rows_per_second", "report_file")}
                         for run in (piped, from_file)]
                self.assertEqual(facts[0], facts[1])
                self.assertGreater(facts[0]["rows"], 0)

    def test_standard_output_onto_the_input_file_is_refused_and_the_file_left_as_it_was(self):
        # (Not under Wine: there a Unix redirection of standard output is no Windows file that
        # the command can compare; on Windows itself the shell's handle, open for writing,
        # makes the command's opening of the file for reading alone fail.)
        case = self.cases[0]
        data = (RECORDED / f"{case['name']}.in").read_bytes()
        path = self.folder / "input"
        path.write_bytes(data)
        with open(path, "ab") as output:
            done = subprocess.run([EXE, "rekey", "--from-key-file", str(self.old_file), "--to-key-file",
                                   str(self.new_file), *case["args"], "--input", str(path)], stdout=output,
                                  stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"standard output is the input file", done.stderr)
        self.assertEqual(path.read_bytes(), data)

    def test_a_pipe_or_a_missing_file_is_refused_at_once(self):
        case = self.cases[0]
        pipe = self.folder / "pipe"
        os.mkfifo(pipe)
        for command in (self.rekey, self.scan):
            status, out, err = command(*case["args"], "--input", str(pipe), timeout=60)
            self.assertEqual((status, out), (2, b""), err)
            self.assertIn("is not a regular file, so it cannot be read twice", err)
        status, out, err = self.rekey(*case["args"], "--input", str(self.folder / "missing"))
        self.assertEqual((status, out), (2, b""), err)
        self.assertIn("cannot open the input file", err)


class RowsUsageTest(StreamCase):
    def test_help_names_scan_and_rekey(self):
        status, out, err = self.run_velmora("--help")
        self.assertEqual((status, err), (0, ""))
        text = out.decode()
        for part in ("velmora [OPTIONS] scan (--lines | --csv --column C | --connect ...)\n",
                     "velmora [OPTIONS] rekey --from-key-file OLD --to-key-file NEW\n", "--allow-implausible",
                     "--dry-run", "--batch N", "--jobs N", "velmora_rekey_progress", "5  values that are not text under the key"):
            self.assertIn(part, text)
        self.assertNotIn("made without ODBC", text)

    def test_bad_usage_is_status_2_and_key_problems_3(self):
        old, new = str(self.old_file), str(self.new_file)
        keys = ["--from-key-file", old, "--to-key-file", new]
        connect = ["--connect", "Driver=SQLite3;Database=x.db", "--table", "t", "--column", "c", "--key-column", "k"]
        cases = [
            (["scan", "--key-file", old], 2, "one of --lines, --csv or --connect"),
            (["scan", "--key-file", old, "--lines", "--csv", "--column", "c"], 2, "one of --lines"),
            (["scan", "--key-file", old, "--csv"], 2, "--csv needs --column"),
            (["scan", "--key-file", old, "--lines", "--column", "c"], 2, "no --column"),
            (["scan", "--key-file", old, "--connect", "x", "--column", "c"], 2, "needs --table"),
            (["rekey", *keys, *connect, "--other-key-file", old], 2, "--other-key-file is for 'velmora scan'"),
            (["scan", "--key-file", old, *connect, "--take-over"], 2, "--take-over is for 'velmora rekey'"),
            (["rekey", *keys, "--lines", "--take-over"], 2, "--take-over is for --connect"),
            (["scan", "--key-file", old, "--lines", "--dry-run"], 2, "--dry-run is for 'velmora rekey'"),
            (["scan", "--key-file", old, "--lines", "--batch", "5"], 2, "--batch is for --connect"),
            (["rekey", *keys, *connect, "--batch", "0"], 2, "--batch takes a number"),
            (["rekey", *keys, *connect, "--jobs", "65"], 2, "--jobs takes a number from 1 to 64"),
            (["rekey", "--key-file", old, "--lines"], 2, "'velmora rekey' takes --from-key-file and --to-key-file"),
            (["rekey", *keys, "--lines", "extra"], 2, "too many arguments"),
            (["encrypt", "--csv", "x"], 2, "--csv is for 'velmora scan' and 'velmora rekey'"),
            (["rekey", "--from-key-file", old, "--lines"], 3, "--to-key-file"),
            (["rekey", "--from-key-file", old, "--to-key-file", old, "--lines"], 3, "the same 16 bytes"),
            (["rekey", "--from-key-file", str(self.folder / "missing"), "--to-key-file", new, "--lines"], 3,
             "from key"),
        ]
        for args, expected, fragment in cases:
            with self.subTest(args=args):
                status, out, err = self.run_velmora(*args, input=b"")
                self.assertEqual((status, out), (expected, b""), err)
                self.assertTrue(err.startswith("velmora: ") and err.count("\n") == 1, err)
                self.assertIn(fragment, err)


if __name__ == "__main__":
    unittest.main()
