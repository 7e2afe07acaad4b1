"""The command's surface as scripts and administrators meet it: help and version, the JSON
summaries against the text ones, one exit status per outcome in every mode, the summary's
cap on listed keys and the report file, the progress line.

Uses the fixtures of tests/rekey (keys, a seeded generator that prints its seed, SQLite)."""
import json
import os
import re
import stat
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ["VELMORA_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE_DIR / "tests/rekey"))
import oracle  # noqa: E402
from database import SqliteCase  # noqa: E402
from fixture import EXE, command_environment  # noqa: E402

TEXT = b"a text that is long enough to be enciphered, in words"


def project_version():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(Velmora VERSION ([0-9.]+)", cmake).group(1)


def summary_counts(text):
    """The counts of scan's text summary, by label."""
    return {label: int(value) for label, _, value in (line.partition(": ") for line in text.splitlines())
            if label in oracle.SCAN_COUNTS}


class SurfaceTest(SqliteCase):
    def velmora(self, *args, input=b"", key_file=None, env=None):
        """(status, stdout text, stderr text); the key file of scan and decrypt is the old key."""
        env = {**command_environment(), **(env or {})}
        env["VELMORA_KEY_FILE"] = str(key_file or self.old_file)
        done = subprocess.run([EXE, *args], input=input, capture_output=True, env=env, timeout=300)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def keys(self):
        return ["--from-key-file", str(self.old_file), "--to-key-file", str(self.new_file)]

    def table_args(self, name):
        return ["--connect", self.connect_string, "--table", name, "--column", "secret", "--key-column", "id"]

    def test_help_and_version(self):
        status, out, err = self.velmora("--version")
        self.assertEqual((status, out, err), (0, f"velmora {project_version()}\n", ""))
        whole = self.velmora("--help")[1]
        # Each command's help: its own usage first, its own options, nothing of the others'.
        cases = [
            ("encrypt", "Usage: velmora [OPTIONS] encrypt [TEXT]\n", ["--lines", "--key-file PATH"], "--strict"),
            ("decrypt", "Usage: velmora [OPTIONS] decrypt [CIPHERTEXT]\n", ["--strict", "--lines"], "--report"),
            ("scan", "Usage: velmora [OPTIONS] scan (", ["--report FILE", "--json", "--quiet", "--other-key-file"],
             "--allow-implausible"),
            ("rekey", "Usage: velmora [OPTIONS] rekey --from-key-file OLD", ["--report FILE", "--dry-run", "--json"],
             "--other-key-file"),
        ]
        for command, usage, options, foreign in cases:
            with self.subTest(command):
                outputs = [self.velmora(*args) for args in (["help", command], [command, "--help"], ["-h", command])]
                self.assertEqual(len(set(outputs)), 1, "help COMMAND and COMMAND --help differ")
                status, out, err = outputs[0]
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith(usage), out)
                for option in options:
                    self.assertIn(option, out)
                self.assertNotIn(foreign, out)
                self.assertNotIn("Exit status", out)
                self.assertIn(out, whole)
        self.assertIn("Exit status", whole)
        for args, fragment in ((["help", "frobnicate"], "unknown command 'frobnicate'"),
                               ([], "(encrypt, decrypt, scan, rekey or help)")):
            status, out, err = self.velmora(*args)
            self.assertEqual((status, out), (2, ""), err)
            self.assertIn(fragment, err)

    def test_the_cpu_switch_is_read_without_regard_to_case_and_blanks_and_warns_of_the_unknown(self):
        expected = oracle.encrypt(self.old, TEXT) + "\n"
        for value, warned in (("portable", False), (" Portable ", False), ("AUTO", False), ("", False),
                              ("fast", True), ("portabel", True)):
            with self.subTest(value=value):
                status, out, err = self.velmora("encrypt", TEXT.decode(), env={"VELMORA_CPU": value})
                self.assertEqual((status, out), (0, expected), err)
                if warned:
                    self.assertEqual(err, f"velmora: warning: VELMORA_CPU='{value}' is not a value it knows "
                                          "(portable or auto); the processor's extensions stay in use\n")
                else:
                    self.assertEqual(err, "")

    def test_the_manual_page_and_the_completion_know_every_option_of_every_command(self):
        linux = SOURCE_DIR / "packaging/linux"
        manual = (linux / "velmora.1").read_text().replace("\\-", "-")
        completion = linux / "velmora.bash-completion"

        def completed(*words):
            script = (f"source {completion}; COMP_WORDS=(velmora {' '.join(words)} ''); "
                      f"COMP_CWORD={len(words) + 1}; _velmora; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
            return set(subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60,
                                      check=True).stdout.split())

        self.assertEqual(completed(), {"encrypt", "decrypt", "scan", "rekey", "help", "--help", "--version"})
        for command in ("encrypt", "decrypt", "scan", "rekey"):
            with self.subTest(command):
                # The options that the help's option lines name (those of the rows' sources too).
                options = {option for line in self.velmora("help", command)[1].splitlines() if line.startswith("  -")
                           for option in re.findall(r"--[a-z][a-z-]*", line)}
                self.assertLessEqual(options, completed(command), "the completion lacks some")
                for option in options:
                    self.assertIn(option, manual)

    def mixed_lines(self, count):
        """`count` rows under the old key, three under another and one not a ciphertext: lines
        and their classes by line number."""
        other = self.other_key(self.old, self.new)
        values = [oracle.encrypt(self.old, TEXT + b" %d" % i) for i in range(count)]
        values += [oracle.encrypt(other, TEXT + b" %d" % i) for i in range(3)] + ["not base64!"]
        return "".join(v + "\n" for v in values).encode()

    def test_json_holds_the_facts_of_the_text_summary(self):
        data = self.mixed_lines(30)
        self.make_table("t", [(i + 1, v.decode(), None, None) for i, v in enumerate(data.split(b"\n")[:-1])])
        cases = [
            ("scan --lines", ["scan", "--lines"], data),
            ("scan --csv", ["scan", "--csv", "--column", "secret"], b"secret\n" + data),
            ("scan --connect", ["scan", *self.table_args("t")], b""),
        ]
        for name, args, stdin in cases:
            with self.subTest(name):
                status, text, err = self.velmora(*args, input=stdin)
                self.assertEqual((status, err), (5, ""))
                status, out, err = self.velmora(*args, "--json", input=stdin)
                self.assertEqual((status, err), (5, ""))
                facts = json.loads(out)
                counts = summary_counts(text)
                self.assertEqual(
                    {label: facts[field] for label, field in zip(oracle.SCAN_COUNTS, (
                        "rows", "plausible", "short", "null", "undecided", "implausible", "not_ciphertext"))},
                    counts)
                self.assertEqual(counts["rows"], 34)
                self.assertEqual(facts["implausible"], 3)
                self.assertEqual(facts["key_check_value"], oracle.check_value(self.old))
                self.assertIn(f"key check value: {facts['key_check_value']}\n", text)
                self.assertEqual(facts["exit_status"], 5)
                self.assertEqual([k["key"] for k in facts["attention"]["implausible"]["keys"]],
                                 re.findall(r"^implausible row: (\S+)$", text, re.M))
                self.assertGreaterEqual(facts["elapsed_seconds"], 0)
                self.assertRegex(text, r"\ntime: \d+\.\d\d s, \d+ rows a second\n")

        # A key that is not UTF-8 (a column in another encoding) still gives valid JSON.
        env = {**command_environment(), "VELMORA_KEY_FILE": str(self.old_file)}
        done = subprocess.run([EXE, "scan", "--csv", "--column", "s", "--key-column", "k", "--json"],
                              input=b"k,s\n\xffA\xc3,not base64!\n", capture_output=True, env=env, timeout=60)
        facts = json.loads(done.stdout.decode("utf-8"))  # strict: invalid UTF-8 raises
        self.assertEqual(facts["attention"]["not_ciphertext"]["keys"][0]["key"], "\ufffdA\ufffd")

        # rekey: on a table, and over standard input with --dry-run (elsewhere stdout holds the rows).
        for name, args, stdin in (("rekey --connect", self.table_args("t"), b""),
                                  ("rekey --lines --dry-run", ["--lines", "--dry-run"], data)):
            with self.subTest(name):
                status, out, err = self.velmora("rekey", *self.keys(), *args, "--allow-implausible", "--json",
                                                input=stdin)
                self.assertEqual(status, 5, err)
                facts = json.loads(out)
                self.assertEqual((facts["rekeyed"], facts["implausible"], facts["not_ciphertext"], facts["left_alone"]),
                                 (30, 3, 1, 4))
                self.assertEqual((facts["from_check_value"], facts["to_check_value"], facts["exit_status"]),
                                 (oracle.check_value(self.old), oracle.check_value(self.new), 5))
        self.assertEqual(facts["dry_run"], True)
        status, out, err = self.velmora("rekey", *self.keys(), "--lines", "--json", input=data)
        self.assertEqual((status, out), (2, ""))
        self.assertIn("standard output carries the rows", err)

    def test_one_exit_status_per_outcome_in_every_mode(self):
        too_long = oracle.encrypt(self.old, b"z" * 4097)
        good = oracle.encrypt(self.old, TEXT)
        foreign = oracle.encrypt(self.other_key(self.old, self.new), TEXT)
        self.make_table("long", [(1, good, None, None), (2, too_long, None, None)])
        lines = f"{good}\n{too_long}\n".encode()
        rekey = ["rekey", *self.keys()]
        # (what, arguments, standard input, status, a fragment of standard error)
        cases = [
            ("over 4096 bytes: scan --lines", ["scan", "--lines"], lines, 5, ""),
            ("over 4096 bytes: scan --connect", ["scan", *self.table_args("long")], b"", 5, ""),
            ("over 4096 bytes: rekey --lines", [*rekey, "--lines"], lines, 5, "(the first: row 2)"),
            ("over 4096 bytes: rekey --csv, allowed", [*rekey, "--csv", "--column", "s", "--allow-implausible"],
             b"s\n" + lines, 5, "rekey: not a ciphertext, left alone: 3 (decodes to more than 4096 bytes"),
            ("over 4096 bytes: rekey --connect", [*rekey, *self.table_args("long")], b"", 5, "(the first: row 2)"),
            ("over 4096 bytes: decrypt", ["decrypt", too_long], b"", 5, "more than 4096 bytes"),
            ("over 4096 bytes: decrypt --lines", ["decrypt", "--lines"], lines, 5, "line 2: "),
            ("not a ciphertext: decrypt", ["decrypt", "not base64!"], b"", 0, ""),
            ("not a ciphertext: decrypt --strict", ["decrypt", "--strict", "not base64!"], b"", 5, "not a ciphertext"),
            ("not a ciphertext: decrypt --strict --lines", ["decrypt", "--strict", "--lines"],
             f"{good}\nYWJj\nYWJ\n".encode(), 5, "line 3: not a ciphertext"),
            ("another key's: decrypt", ["decrypt", foreign], b"", 0, ""),
            ("another key's: decrypt --strict", ["decrypt", "--strict"], foreign.encode() + b"\n", 5,
             "does not decrypt to plausible text"),
            ("text: decrypt --strict", ["decrypt", "--strict", good], b"", 0, ""),
            ("another key's: scan", ["scan", "--lines"], foreign.encode(), 5, ""),
            ("text: scan", ["scan", "--lines"], good.encode(), 0, ""),
            ("one of another key's: rekey --lines", [*rekey, "--lines"], f"{good}\n{good}\n{foreign}\n".encode(), 5,
             "1 implausible value, 0 undecided and 0 that are not ciphertexts under the old key (the first: row 3)"),
            ("only one of another key's: rekey --lines", [*rekey, "--lines"], foreign.encode(), 5,
             "the only value long enough to tell is text under neither key"),
            ("usage", ["scan", "--lines", "--strict"], b"", 2, "--strict is for 'velmora decrypt'"),
            ("no key", ["rekey", "--from-key-file", str(self.folder / "none"), "--to-key-file", str(self.new_file),
                        "--lines"], b"", 3, "from key"),
        ]
        for what, args, stdin, expected, fragment in cases:
            with self.subTest(what):
                status, out, err = self.velmora(*args, input=stdin)
                self.assertEqual(status, expected, err)
                self.assertIn(fragment, err)
                if expected == 0:
                    self.assertEqual(err, "")
        self.assertEqual(self.velmora("decrypt", "--strict", good)[1], TEXT.decode())

    def test_the_summary_lists_20_keys_a_class_and_the_report_all(self):
        other = self.other_key(self.old, self.new)
        data = "".join(oracle.encrypt(other, TEXT + b" %d" % i) + "\n" for i in range(300)).encode()
        report = self.folder / "report.csv"
        status, out, err = self.velmora("scan", "--lines", "--report", str(report), input=data)
        self.assertEqual((status, err), (5, ""))
        listed = re.findall(r"^implausible row: (\d+)$", out, re.M)
        self.assertEqual(listed, [str(i) for i in range(1, 21)])
        self.assertIn("implausible row: and 280 more\n", out)
        self.assertLess(out.count("\n"), 40)
        self.assertIn(f"report: {report} (300 rows)\n", out)
        rows = oracle.read_report(report)
        self.assertEqual(rows, [(str(i), "implausible", "does not decrypt to plausible text under the key")
                                for i in range(1, 301)])
        self.assertEqual(stat.S_IMODE(report.stat().st_mode), 0o600)

        status, out, err = self.velmora("scan", "--lines", "--json", input=data)
        facts = json.loads(out)["attention"]["implausible"]
        self.assertEqual((facts["count"], len(facts["keys"]), facts["more"]), (300, 20, 280))

        # An existing file is never overwritten, whoever's it is; nothing is read.
        before = report.read_bytes()
        for command in (["scan", "--lines"], ["rekey", *self.keys(), "--lines"]):
            status, out, err = self.velmora(*command, "--report", str(report), input=data)
            self.assertEqual((status, out), (2, ""), err)
            self.assertIn("exists; it is never overwritten", err)
        self.assertEqual(report.read_bytes(), before)
        # A refused run leaves no report behind.
        refused = self.folder / "refused.csv"
        status, out, err = self.velmora("rekey", *self.keys(), "--lines", "--report", str(refused), input=data)
        self.assertEqual(status, 5, err)
        self.assertFalse(refused.exists())

    def test_progress_shows_on_a_terminal_only_and_never_with_quiet(self):
        import pty
        data = self.folder / "in.txt"
        data.write_bytes((oracle.encrypt(self.old, TEXT) + "\n").encode() * 3000)
        cases = [
            (["scan", "--key-file", str(self.old_file), "--lines"], True, True),
            (["rekey", *self.keys(), "--lines"], True, True),
            (["scan", "--key-file", str(self.old_file), "--lines", "--quiet"], True, False),
            (["rekey", *self.keys(), "--lines", "--quiet"], True, False),
            (["scan", "--key-file", str(self.old_file), "--lines"], False, False),
            (["rekey", *self.keys(), "--lines"], False, False),
        ]
        for args, terminal, shown in cases:
            with self.subTest(args=args[0], terminal=terminal, quiet="--quiet" in args):
                leader, follower = pty.openpty() if terminal else (None, subprocess.PIPE)
                with open(data, "rb") as stdin:
                    process = subprocess.Popen([EXE, *args], stdin=stdin, stdout=subprocess.DEVNULL, stderr=follower,
                                               env=command_environment())
                if terminal:
                    os.close(follower)
                    err = b""
                    while True:
                        try:
                            chunk = os.read(leader, 65536)
                        except OSError:
                            break
                        if not chunk:
                            break
                        err += chunk
                    os.close(leader)
                else:
                    err = process.stderr.read()
                    process.stderr.close()
                self.assertEqual(process.wait(timeout=300), 0, err)
                self.assertEqual(b"3000 of 3000 rows, " in err, shown, err[-300:])
                self.assertEqual(b" rows/s, " in err, shown, err[-300:])


if __name__ == "__main__":
    unittest.main()
