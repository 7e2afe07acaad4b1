"""The key commands of velmora.exe under Wine, as an administrator runs them.

Runs in a Wine prefix of its own (VELMORA_TEST_PREFIX), where the commands write the machine's
key setting. The settings key's access list is read and planted with key_list_tool.exe, which
uses the system's functions only. Wine stores these lists but does not enforce them: the tests
check what the key carries, not who can open it.
"""
import os
import subprocess
import unittest

EXE = os.environ["VELMORA_EXE"]
TOOL = os.environ["VELMORA_KEY_LIST_TOOL"]
WINE_RUN = os.environ["VELMORA_WINE_RUN"]
PREFIX = os.environ["VELMORA_TEST_PREFIX"]

OWN = "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)"
USERS_READ = OWN + "(A;;CC;;;NS)(A;;KR;;;BU)"
INHERITED = "D:(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;;CC;;;NS)"


def run(program, *args, input=b""):
    done = subprocess.run([WINE_RUN, PREFIX, program, *args], input=input, capture_output=True, timeout=300)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def tool(*args):
    status, out, err = run(TOOL, *args)
    if status != 0:
        raise AssertionError(f"key_list_tool {' '.join(args)} failed: {out}{err}")
    return out.strip()


class KeyCommandsTest(unittest.TestCase):
    def setUp(self):
        self.key_text = os.urandom(16).hex().upper()  # 32 printable bytes; the first 16 count
        self.velmora("key", "remove")
        self.assertEqual(tool("list"), "no key")

    def run_velmora(self, *args, input=b""):
        status, out, err = run(EXE, *args, input=input)
        self.assertNotIn(self.key_text[:16], out + err, "the key is never shown")
        return status, out, err

    def velmora(self, *args, input=b""):
        status, out, err = self.run_velmora(*args, input=input)
        self.assertEqual((status, err), (0, ""), f"velmora {' '.join(args)}: {out}")
        return out

    def refused(self, expected_status, *args, fragments=(), input=b""):
        status, out, err = self.run_velmora(*args, input=input)
        self.assertEqual(status, expected_status, f"velmora {' '.join(args)}: {out}{err}")
        self.assertTrue(err.startswith("velmora: ") and err.count("\n") == 1, repr(err))
        for fragment in fragments:
            self.assertIn(fragment, err)
        return out

    def set_key(self, *readers):
        args = ["key", "set"]
        for reader in readers:
            args += ["--reader", reader]
        return self.velmora(*args, input=self.key_text.encode("ascii"))

    def test_set_writes_the_keys_own_list_with_one_read_entry_per_reader(self):
        out = self.set_key()
        self.assertEqual(tool("list"), OWN)
        self.assertIn("NT AUTHORITY\\SYSTEM (full control), BUILTIN\\Administrators (full control).", out)
        self.assertIn("velmora key allow ACCOUNT", out)
        out = self.set_key("NETWORK SERVICE", "Backup Operators", "NT AUTHORITY\\NETWORK SERVICE")
        self.assertEqual(tool("list"), OWN + "(A;;CC;;;NS)(A;;CC;;;BO)")
        self.assertIn("NT AUTHORITY\\NETWORK SERVICE (read), BUILTIN\\Backup Operators (read).", out)
        # The protected setting is the key the command uses.
        cipher = self.velmora("encrypt", "a text of two blocks, and a tail").strip()
        self.assertEqual(self.velmora("decrypt", cipher), "a text of two blocks, and a tail")
        self.key_text = os.urandom(16).hex().upper()
        self.set_key("NETWORK SERVICE")
        self.assertNotEqual(self.velmora("encrypt", "a text of two blocks, and a tail").strip(), cipher)

    def test_an_unknown_account_or_a_broad_group_writes_nothing(self):
        self.refused(2, "key", "set", "--reader", "NoSuchAccountOnThisMachine", input=self.key_text.encode(),
                     fragments=("no account named 'NoSuchAccountOnThisMachine'", "nothing was written"))
        self.assertEqual(tool("list"), "no key")
        self.set_key("NETWORK SERVICE")
        before = (tool("list"), tool("value"))
        self.key_text = os.urandom(16).hex().upper()
        cases = [
            (("key", "set", "--reader", "LOCAL SERVICE", "--reader", "NoSuchAccountOnThisMachine"), "no account named"),
            (("key", "set", "--reader", "Users"), "the broad group Users"),
            (("key", "set", "--reader", "S-1-1-0"), "the broad group Everyone"),
            (("key", "allow", "NoSuchAccountOnThisMachine"), "no account named"),
            (("key", "allow", "Authenticated Users"), "the broad group Authenticated Users"),
            (("key", "deny", "NoSuchAccountOnThisMachine"), "no account named"),
            (("key", "deny", "Administrators"), "always keep full control"),
            (("key", "deny", "SYSTEM"), "always keep full control"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                self.refused(2, *args, input=self.key_text.encode(), fragments=(fragment,))
                self.assertEqual((tool("list"), tool("value")), before)

    def test_allow_and_deny_change_only_that_reader_and_never_the_value(self):
        self.set_key("NETWORK SERVICE")
        value = tool("value")
        steps = [
            (("allow", "LOCAL SERVICE"), OWN + "(A;;CC;;;NS)(A;;CC;;;LS)"),
            (("allow", "NT AUTHORITY\\LOCAL SERVICE"), OWN + "(A;;CC;;;NS)(A;;CC;;;LS)"),
            (("deny", "NETWORK SERVICE"), OWN + "(A;;CC;;;LS)"),
            (("deny", "Backup Operators"), OWN + "(A;;CC;;;LS)"),
        ]
        for args, expected in steps:
            with self.subTest(args=args):
                out = self.velmora("key", *args)
                self.assertEqual(tool("list"), expected)
                self.assertEqual(tool("value"), value)
                self.assertEqual(out, self.velmora("key", "readers"))
        self.assertEqual(self.velmora("key", "readers"),
                         "The key setting can be read by: NT AUTHORITY\\SYSTEM (full control), "
                         "BUILTIN\\Administrators (full control), NT AUTHORITY\\LOCAL SERVICE (read).\n")

    def test_check_fails_on_broad_readers_and_inherited_lists_and_says_how_to_fix_them(self):
        self.refused(3, "key", "check", fragments=("no key is configured",))
        self.set_key("NETWORK SERVICE")
        out = self.velmora("key", "check")
        self.assertIn("A usable key is configured.", out)
        self.assertIn("NT AUTHORITY\\NETWORK SERVICE (read)", out)
        cases = [  # the list planted, what the message says, the fix it names
            (USERS_READ, ("broad group Users", "S-1-5-32-545"), ("deny", "BUILTIN\\Users")),
            (OWN + "(A;;CC;;;NS)(A;;GR;;;WD)", ("broad group Everyone", "S-1-1-0"), ("deny", "Everyone")),
            (INHERITED, ("inherited from its parent key",), ("allow", "NT AUTHORITY\\NETWORK SERVICE")),
        ]
        for planted, fragments, (verb, account) in cases:
            with self.subTest(planted=planted):
                tool("plant", planted)
                out = self.refused(4, "key", "check", fragments=(*fragments, f'fix it with: velmora key {verb} "{account}"'))
                self.assertEqual(out, "A usable key is configured.\n")
                # The fix it names makes the list the key's own again; the key is untouched.
                value = tool("value")
                self.velmora("key", verb, account)
                self.assertEqual(tool("list"), OWN + "(A;;CC;;;NS)")
                self.assertEqual(tool("value"), value)
                self.velmora("key", "check")

    def test_a_key_made_without_a_list_of_its_own_is_inherited(self):
        tool("inherit")
        self.assertFalse(tool("list").startswith("D:P"), tool("list"))
        self.assertIn("Its access list is inherited from its parent key.", self.velmora("key", "readers"))
        self.set_key()
        self.assertEqual(tool("list"), OWN)
        self.velmora("key", "check")

    def test_remove_deletes_the_setting(self):
        self.set_key("NETWORK SERVICE")
        self.assertEqual(self.velmora("key", "remove"), "The key setting is removed.\n")
        self.assertEqual((tool("list"), tool("value")), ("no key", "no value"))
        self.refused(3, "key", "check", fragments=("no key is configured",))
        self.refused(3, "key", "readers", fragments=("no key is configured",))
        self.refused(3, "key", "allow", "LOCAL SERVICE", fragments=("no key is configured",))
        self.refused(3, "encrypt", "abc", fragments=("no key is configured",))
        self.assertEqual(tool("list"), "no key", "allow made no key")
        self.assertIn("nothing was removed", self.velmora("key", "remove"))


if __name__ == "__main__":
    unittest.main()
