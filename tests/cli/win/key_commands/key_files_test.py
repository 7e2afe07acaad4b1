"""Key files of velmora.exe under Wine: rekey's old key from the machine's setting or a key
file, the new key from a key file that only the account running the command can read.

Wine gives a file the access list of its Unix mode (the owner and SYSTEM full control, and
Everyone read for a file that others may read), so mode 600 is a private file and mode 644
one that Everyone can read. Runs in a Wine prefix of its own (VELMORA_TEST_PREFIX), where the
commands write the machine's key setting.
"""
import os
import random
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "rekey"))
import oracle  # noqa: E402

EXE = os.environ["VELMORA_EXE"]
WINE_RUN = os.environ["VELMORA_WINE_RUN"]
PREFIX = os.environ["VELMORA_TEST_PREFIX"]
SEED_VARIABLE = "VELMORA_TEST_SEED"


def velmora(*args, input=b""):
    done = subprocess.run([WINE_RUN, PREFIX, EXE, *args], input=input, capture_output=True, timeout=300)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


class KeyFilesTest(unittest.TestCase):
    def setUp(self):
        given = os.environ.get(SEED_VARIABLE)
        seed = int(given) if given else int.from_bytes(os.urandom(8), "big") >> 1
        print(f"{self.id()}: seed {seed} (run again with {SEED_VARIABLE}={seed})", file=sys.stderr, flush=True)
        self.rng = random.Random(seed)
        self.folder = Path(tempfile.mkdtemp(prefix="velmora-keyfiles-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.folder)])
        self.setting = oracle.random_key(self.rng)
        self.old = oracle.random_key(self.rng)
        self.new = oracle.random_key(self.rng)
        # The setting's first 16 bytes are the key; key set reads it from standard input.
        status, out, err = velmora("key", "set", "--reader", "SYSTEM", input=self.setting.hex().encode()[:16])
        self.setting = self.setting.hex().encode()[:16]
        self.assertEqual((status, err), (0, ""), out)
        self.texts = [oracle.random_text(self.rng, 1252, self.rng.randrange(16, 80)) for _ in range(20)]

    def key_file(self, name, key, mode=0o600):
        path = self.folder / name
        path.write_bytes(key + b"\r\n")  # a final newline is not part of the key
        os.chmod(path, mode)
        return str(path)

    def rekey_lines(self, old_key, *key_args):
        lines = "".join(oracle.encrypt(old_key, text) + "\n" for text in self.texts).encode()
        return velmora("--codepage", "1252", "rekey", *key_args, "--lines", input=lines)

    def assert_rekeyed(self, status, out, err, old_key):
        self.assertEqual(status, 0, err)
        values = out.splitlines()
        self.assertEqual([oracle.decipher(self.new, v) for v in values], self.texts)
        self.assertIn(f"from the key with check value {oracle.check_value(old_key)} to the key with check value "
                      f"{oracle.check_value(self.new)}", err)

    def test_rekey_from_the_setting_or_a_private_key_file_to_a_private_key_file(self):
        new = self.key_file("new.key", self.new)
        self.assert_rekeyed(*self.rekey_lines(self.setting, "--from-setting", "--to-key-file", new), self.setting)
        old = self.key_file("old.key", self.old)
        self.assert_rekeyed(*self.rekey_lines(self.old, "--from-key-file", old, "--to-key-file", new), self.old)

    def test_a_report_file_is_made_new_and_private(self):
        new = self.key_file("new.key", self.new)
        report = self.folder / "report.csv"
        status, out, err = self.rekey_lines(self.setting, "--from-setting", "--to-key-file", new, "--report", str(report))
        self.assertEqual(status, 0, err)
        self.assertEqual(report.read_bytes(), b"key,class,reason\r\n")
        status, out, err = self.rekey_lines(self.setting, "--from-setting", "--to-key-file", new, "--report", str(report))
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn("exists; it is never overwritten", err)
        # Private by the rule of key files: usable as one (its 18 bytes are a setting).
        status, out, err = velmora("rekey", "--from-setting", "--to-key-file", str(report), "--lines", "--dry-run")
        self.assertEqual(status, 0, err)

    def test_a_key_file_that_everyone_can_read_is_refused_with_the_command_that_fixes_it(self):
        private = self.key_file("new.key", self.new)
        for role, args in (("to", ["--from-setting", "--to-key-file", self.key_file("open.key", self.new, 0o644)]),
                           ("from", ["--from-key-file", self.key_file("open-old.key", self.old, 0o644),
                                     "--to-key-file", private])):
            status, out, err = self.rekey_lines(self.old, *args)
            self.assertEqual((status, out), (3, ""), err)
            self.assertIn(f"velmora: {role} key: the key file '", err)
            self.assertIn("can be read or changed by Everyone (the broad group Everyone)", err)
            self.assertIn("make it private with: icacls \"", err)
            self.assertIn("/inheritance:r /grant:r *S-1-5-21-", err)
            self.assertIn("/remove:g *S-1-1-0", err)
            self.assertNotIn(self.new.hex(), err)

    def test_a_missing_key_file_and_the_new_key_in_the_setting_are_refused(self):
        status, out, err = self.rekey_lines(self.old, "--from-setting", "--to-key-file", str(self.folder / "none"))
        self.assertEqual((status, out), (3, ""), err)
        self.assertIn("cannot open the key file", err)
        status, out, err = self.rekey_lines(self.old, "--from-key-file", self.key_file("o", self.old), "--to-setting")
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn("--to-setting is not offered: re-key to a key file", err)


if __name__ == "__main__":
    unittest.main()
