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


def driver_settings():
    """A folder with the machine's ODBC driver list (odbcinst.ini) in which no driver writes
    logs: Debian's PostgreSQL driver is listed with CommLog=1, which leaves a log file in the
    system's temporary folder for every connection. Made once for the test process."""
    global _driver_settings
    if _driver_settings is None:
        _driver_settings = tempfile.mkdtemp(prefix="velmora-odbc-")
        source = Path(os.environ.get("ODBCSYSINI", "/etc")) / "odbcinst.ini"
        lines = source.read_text().splitlines() if source.exists() else []
        quiet = [("CommLog=0" if line.replace(" ", "").lower().startswith("commlog=") else
                  "Debug=0" if line.replace(" ", "").lower().startswith("debug=") else line) for line in lines]
        (Path(_driver_settings) / "odbcinst.ini").write_text("\n".join(quiet) + "\n")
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
        done = subprocess.run([EXE, *args], input=input, capture_output=True, env=command_environment(),
                              timeout=timeout)
        self.report = oracle.read_report(report) if report and report.exists() else None
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")
