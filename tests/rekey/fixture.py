"""What every test of scan and rekey starts from: a private folder, a random generator whose
seed is printed (VELMORA_TEST_SEED=N runs a test again with the seed it printed), an old
and a new key in key files, and the velmora command."""
import atexit
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import oracle

EXE = os.environ["VELMORA_EXE"]
SEED_VARIABLE = "VELMORA_TEST_SEED"


def seeded_random(name):
    """A generator seeded from VELMORA_TEST_SEED, or from the system when it is not set; the
    seed is printed either way, so that a failure seen once can be run again."""
    given = os.environ.get(SEED_VARIABLE)
    seed = int(given) if given else int.from_bytes(os.urandom(8), "big") >> 1
    print(f"{name}: seed {seed} (run again with {SEED_VARIABLE}={seed})", file=sys.stderr, flush=True)
    return random.Random(seed)


DRIVER_FOLDER_VARIABLE = "VELMORA_ODBC_DRIVER_DIR"


def driver_line(line):
    """A line of odbcinst.ini as the command under test needs it: no driver logs (Debian's
    PostgreSQL driver is listed with CommLog=1, which leaves a log file in the system's
    temporary folder for every connection), and, when VELMORA_ODBC_DRIVER_DIR names the
    driver folder of the program's bitness (/usr/lib/i386-linux-gnu/odbc for a 32-bit
    velmora.exe under Wine), each driver's file taken from there."""
    name, _, value = line.partition("=")
    name = name.strip().lower()
    if name == "commlog":
        return "CommLog=0"
    if name == "debug":
        return "Debug=0"
    folder = os.environ.get(DRIVER_FOLDER_VARIABLE)
    if name == "driver" and folder:
        return f"Driver={Path(folder) / Path(value.strip()).name}"
    return line


def driver_settings():
    """A folder with the machine's ODBC driver list (odbcinst.ini), each line as driver_line
    makes it. Made once for the test process."""
    global _driver_settings
    if _driver_settings is None:
        _driver_settings = tempfile.mkdtemp(prefix="velmora-odbc-")
        source = Path(os.environ.get("ODBCSYSINI", "/etc")) / "odbcinst.ini"
        lines = source.read_text().splitlines() if source.exists() else []
        (Path(_driver_settings) / "odbcinst.ini").write_text("\n".join(map(driver_line, lines)) + "\n")
        atexit.register(shutil.rmtree, _driver_settings, True)
    return _driver_settings


_driver_settings = None


def command_environment():
    """The environment of every velmora run: without a key file of the caller's, with the
    quiet driver list."""
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_KEY_FILE"}
    env["ODBCSYSINI"] = driver_settings()
    return env


class KeysCase(unittest.TestCase):
    """A private folder with the key files `old` and `new` (and more made with key_file)."""

    folder_mode = 0o700

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="velmora-rekey-")
        self.folder = Path(self._folder.name)
        os.chmod(self.folder, self.folder_mode)
        self.rng = seeded_random(self.id())
        self.old = oracle.random_key(self.rng)
        self.new = self.other_key(self.old)
        self.old_file = self.key_file("old", self.old)
        self.new_file = self.key_file("new", self.new)

    def tearDown(self):
        self._folder.cleanup()

    def other_key(self, *not_these):
        while True:
            key = oracle.random_key(self.rng)
            if key not in not_these:
                return key

    def key_file(self, name, key):
        return oracle.write_key(self.folder, name, key)

    def run_velmora(self, *args, input=b"", timeout=300):
        """(exit status, standard output as bytes, standard error as text). A scan or rekey
        also writes a report file, since its summary lists 20 keys a class: its rows, as
        (key, class, reason), are self.report afterwards (None when the run left no file)."""
        report = None
        if args and args[0] in ("scan", "rekey") and "--report" not in args:
            self._runs = getattr(self, "_runs", 0) + 1
            report = self.folder / f"report-{self._runs}.csv"
            args = (*args, "--report", str(report))
        done = subprocess.run([EXE, *command_args(args)], input=input, capture_output=True,
                              env=command_environment(), timeout=timeout)
        self.report = oracle.read_report(report) if report and report.exists() else None
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def command_args(args):
    """The command line for the command under test. velmora.exe (Windows, where the tests set
    VELMORA_SCAN_KEY_FROM_SETTING) takes scan's key from the machine's key setting, never from
    --key-file: there the setting is first made to hold the file's key (velmora key set, in
    the test's own Wine prefix), and the scan runs without --key-file."""
    args = list(args)
    if not os.environ.get(SETTING_VARIABLE) or args[:1] != ["scan"] or "--key-file" not in args:
        return args
    at = args.index("--key-file")
    key = Path(args[at + 1]).read_bytes()
    if key != _setting:
        set_key_setting(key)
    return args[:at] + args[at + 2:]


def set_key_setting(key: bytes):
    """The machine's key setting made to hold `key` (velmora.exe key set)."""
    global _setting
    done = subprocess.run([EXE, "key", "set"], input=key, capture_output=True, env=command_environment(), timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"velmora key set failed: {done.stderr.decode('utf-8', 'replace')}")
    _setting = key


SETTING_VARIABLE = "VELMORA_SCAN_KEY_FROM_SETTING"
_setting = None  # the key that the setting holds, as this test process last set it
