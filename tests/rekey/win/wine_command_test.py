"""The way the rekey suites run velmora.exe under Wine (velmora_under_wine.sh): the process a
test starts is the Windows program itself, so that a kill ends the program; and the files
that the tests name by their Unix paths (databases, key files) are the ones the program
reads, with the values judged as the oracle judges them."""
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import oracle  # noqa: E402
from database import POSTGRES_DRIVER, PostgresCase, SqliteCase  # noqa: E402
from fixture import EXE, command_environment, set_key_setting  # noqa: E402

PROGRAM = os.path.realpath(os.environ["VELMORA_WINE_PROGRAM"])
PREFIX = os.environ["VELMORA_TEST_PREFIX"]


def maps_program(pid):
    try:
        return PROGRAM in Path(f"/proc/{pid}/maps").read_text()
    except OSError:  # gone, or between two of its execs
        return False


def in_prefix(pid):
    try:
        return f"WINEPREFIX={PREFIX}".encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False


def running_in_prefix():
    """The processes that run velmora.exe in this suite's prefix."""
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and maps_program(p) and in_prefix(p)]


class WineCommandTest(SqliteCase):
    def test_the_process_started_is_velmora_exe_and_a_kill_ends_it(self):
        # key set waits for the key on standard input, which is never written: the program is
        # killed while it waits, before it has stored anything.
        process = subprocess.Popen([EXE, "key", "set"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=command_environment())
        try:
            while process.poll() is None and not running_in_prefix():
                time.sleep(0.01)
            self.assertIsNone(process.poll(), "velmora.exe key set ended without its input")
            self.assertEqual(running_in_prefix(), [process.pid], "the process started is not velmora.exe itself")
            children = "".join(p.read_text() for p in Path(f"/proc/{process.pid}/task").glob("*/children"))
            self.assertEqual(children.strip(), "", "velmora.exe has children")
            process.kill()
            process.wait()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdin.close()
            for pid in running_in_prefix():  # a velmora.exe that was not the process started
                os.kill(pid, signal.SIGKILL)
        self.assertEqual(process.returncode, -signal.SIGKILL, "the kill did not end the started process itself")
        self.assertEqual(running_in_prefix(), [], "velmora.exe still runs in the prefix after its process was killed")

    def test_unix_paths_name_the_database_and_the_key_files(self):
        rows = self.rekeyable_rows(300)
        self.make_table("t", rows)
        # Unix paths, which Wine reads as such whatever the current drive.
        self.assertTrue(str(self.path).startswith("/") and str(self.old_file).startswith("/"), self.path)
        # scan under the machine's setting, made to hold the key of the file (see fixture.py).
        keyed = [(str(r[0]),) + r[1:] for r in rows]
        status, out, err = self.scan("t")
        undecided = "\nundecided: 0\n" not in out  # now and then a value of one block (status 5)
        self.assertEqual((status, err), (5 if undecided else 0, ""), out)
        oracle.check_scan(self, out, keyed, self.report)
        status, out, err = self.rekey("t")
        self.assertEqual(status, 0, err)
        self.assert_table("t", self.expected(rows))

    def test_the_machine_code_page_is_1252(self):
        # The suites' texts are judged in 1252 when no --codepage is given, as on Linux.
        text = "Grüße aus Zürich, Straße 1"
        set_key_setting(self.old)
        status, out, err = self.run_velmora("encrypt", text)
        self.assertEqual((status, out, err), (0, oracle.encrypt(self.old, text.encode("cp1252")) + "\n", ""))


class WinePostgresDriverTest(PostgresCase):
    def test_the_ansi_driver_refuses_wide_texts_and_the_message_says_what_was_read(self):
        # Debian's ANSI driver (psqlodbca.so) is built without wide characters and refuses to
        # give a text as SQL_C_WCHAR, as velmora.exe reads every text; the suites name the
        # Unicode driver.
        self.make_table("t", self.rekeyable_rows(20))
        ansi = self.connect_string.replace(f"Driver={POSTGRES_DRIVER};", "Driver=PostgreSQL ANSI;")
        self.assertNotEqual(ansi, self.connect_string)
        status, out, err = self.run_velmora("scan", "--key-file", str(self.old_file), "--connect", ansi, "--table", "t",
                                            "--column", "secret")
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"^velmora: database: cannot read the catalog's [a-z ]+: SQLSTATE 07006: .*unsupported type")


if __name__ == "__main__":
    unittest.main()
