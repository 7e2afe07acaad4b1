"""Runs the velmora command as a user would, for the command's tests and the recipes' tests.

The build passes VELMORA_EXE (the command) and VELMORA_SOURCE_DIR (the repository).
"""
import json
import os
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

EXE = os.environ["VELMORA_EXE"]
SOURCE_DIR = Path(os.environ["VELMORA_SOURCE_DIR"])
DATA = json.loads((SOURCE_DIR / "tests/data/cli/texts.json").read_text(encoding="utf-8"))
TEXTS = DATA["texts"]
UNMAPPABLE = DATA["unmappable"]


def codec(codepage):
    return f"cp{codepage}"


def random_key() -> bytes:
    """16 random bytes, not ending in CR or LF (which a key file would take for its line end)."""
    while True:
        key = os.urandom(16)
        if key[-1] not in b"\r\n":
            return key


class CommandTest(unittest.TestCase):
    """A fresh private folder per test, with a random key file in it."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="velmora-test-")
        self.folder = Path(self._folder.name)
        os.chmod(self.folder, 0o700)
        self.key_text = os.urandom(24).hex().upper()  # 48 printable bytes; the first 16 count
        self.key_file = self.write_key(self.key_text.encode("ascii"))

    def tearDown(self):
        self._folder.cleanup()

    def write_key(self, setting: bytes, name="key", mode=0o600) -> Path:
        path = self.folder / name
        path.write_bytes(setting)
        os.chmod(path, mode)
        return path

    def run_velmora(self, *args, input=b"", key_file=None, env=None, timeout=300):
        """Runs the command; returns (status, stdout bytes, stderr text)."""
        environment = {k: v for k, v in os.environ.items() if k != "VELMORA_KEY_FILE"}
        environment["VELMORA_KEY_FILE"] = str(key_file or self.key_file)
        environment.update(env or {})
        if isinstance(input, str):
            input = input.encode("utf-8")
        done = subprocess.run([EXE, *args], input=input, capture_output=True, env=environment, timeout=timeout)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")

    def velmora(self, *args, **kwargs) -> bytes:
        """Runs the command and requires success and a silent standard error."""
        status, out, err = self.run_velmora(*args, **kwargs)
        self.assertEqual((status, err), (0, ""), f"velmora {' '.join(args)}")
        return out

    def assertRefused(self, status, err, expected_status, *fragments):
        """One line on standard error, prefixed, holding the fragments and never the key."""
        self.assertEqual(status, expected_status, err)
        self.assertTrue(err.startswith("velmora: "), err)
        self.assertTrue(err.endswith("\n") and err.count("\n") == 1, repr(err))
        for fragment in fragments:
            self.assertIn(fragment, err)
        self.assertNotIn(self.key_text[:16], err)
