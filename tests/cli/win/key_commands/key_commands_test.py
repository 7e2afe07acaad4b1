"""The key commands of velmora.exe under Wine, as an administrator runs them.

Runs in a Wine prefix of its own (VELMORA_TEST_PREFIX), where the commands write the machine's
key setting. The settings key's access list and owner are read and planted with
key_list_tool.exe, which uses the system's functions only. Wine keeps a key's list for the
life of its wineserver (the prefix's one stays up while the tests run), so each test plants
the lists it needs.
"""
import json
import os
import subprocess
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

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


def check_value(key: bytes) -> str:
    encryptor = Cipher(algorithms.AES(key[:16]), modes.ECB()).encryptor()
    return (encryptor.update(bytes(16)) + encryptor.finalize())[:3].hex()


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

    def warned(self, *args, fragments=(), input=b""):
        """Success with one warning line on standard error."""
        status, out, err = self.run_velmora(*args, input=input)
        self.assertEqual(status, 0, f"velmora {' '.join(args)}: {out}{err}")
        self.assertTrue(err.startswith("velmora: warning: ") and err.count("\n") == 1, repr(err))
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
        self.assertEqual((tool("list"), tool("owner")), (OWN, "O:BA"))
        value = check_value(self.key_text.encode("ascii"))
        self.assertIn(f"The key setting is written (check value {value}). It can be read by: NT AUTHORITY\\SYSTEM "
                      "(full control), BUILTIN\\Administrators (full control).", out)
        self.assertIn("velmora key allow ACCOUNT", out)
        self.assertEqual(self.velmora("key", "check").splitlines()[0], f"A usable key is configured (check value {value}).")
        out = self.warned("key", "set", "--reader", "NETWORK SERVICE", "--reader", "Backup Operators", "--group",
                          "--reader", "NT AUTHORITY\\NETWORK SERVICE", input=self.key_text.encode("ascii"),
                          fragments=("'Backup Operators' is not an account of one identity (a group)",))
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
            (("key", "set", "--reader", "Backup Operators"), "give --group if it is meant"),
            (("key", "allow", "Backup Operators"), "not an account of one identity (a group)"),
            (("key", "allow", "--group", "Users"), "the broad group Users"),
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
        self.assertIn("A usable key is configured (check value ", out)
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
                self.assertEqual(out, f"A usable key is configured (check value {check_value(self.key_text.encode())}).\n")
                # The fix it names makes the list the key's own again; the key is untouched.
                value = tool("value")
                self.velmora("key", verb, account)
                self.assertEqual(tool("list"), OWN + "(A;;CC;;;NS)")
                self.assertEqual(tool("value"), value)
                self.velmora("key", "check")

    def test_check_and_readers_as_json_hold_the_facts_of_the_text(self):
        self.set_key("NETWORK SERVICE")
        text = self.velmora("key", "check")
        facts = json.loads(self.velmora("key", "check", "--json"))
        self.assertEqual((facts["check_value"], facts["passed"], facts["exit_status"], facts["broad_groups"]),
                         (check_value(self.key_text.encode()), True, 0, []))
        readers = [(r["account"], r["access"]) for r in facts["readers"]]
        self.assertIn(("NT AUTHORITY\\NETWORK SERVICE", "read"), readers)
        self.assertIn("It can be read by: " + ", ".join(f"{a} ({r})" for a, r in readers) + ".", text)
        tool("plant", USERS_READ)
        status, out, err = self.run_velmora("key", "check", "--json")
        facts = json.loads(out)
        self.assertEqual((status, facts["passed"], facts["exit_status"], facts["broad_groups"]),
                         (4, False, 4, ["BUILTIN\\Users"]))
        self.assertIn(facts["fix"], err)
        facts = json.loads(self.velmora("key", "readers", "--json"))
        self.assertIn({"account": "BUILTIN\\Users", "sid": "S-1-5-32-545", "access": "read and more", "inherited": False},
                      facts["readers"])
        self.assertEqual((facts["has_list"], facts["list_inherited"], facts["exit_status"]), (True, False, 0))

    def test_a_key_made_without_a_list_of_its_own_is_inherited(self):
        tool("inherit")
        self.assertFalse(tool("list").startswith("D:P"), tool("list"))
        self.assertIn("Its access list is inherited from its parent key.", self.velmora("key", "readers"))
        self.set_key()
        self.assertEqual(tool("list"), OWN)
        self.velmora("key", "check")

    def test_every_kind_of_account_gets_its_verdict_from_key_allow(self):
        # (account, verdict): named accounts are allowed; a group only with --group (and a
        # warning); a broad group never; an unknown name is no account.
        me = tool("whoami")
        cases = [
            ("NETWORK SERVICE", "named"), ("LOCAL SERVICE", "named"), ("S-1-5-17", "named"),  # IUSR
            (me, "named"),  # a user account
            ("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "named"),  # a service's own SID
            ("S-1-5-82-3006700770-424185619-1745488364-794895919-4004696415", "named"),  # IIS APPPOOL\...
            ("S-1-5-83-1-1234-5678-9012-3456", "named"),  # a virtual machine's account
            ("Backup Operators", "group"), ("S-1-5-32-549", "group"),  # Server Operators
            ("S-1-5-21-0-0-0-1107", "group"),  # a SID the lookup does not know
            ("S-1-5-113", "broad"), ("S-1-5-6", "broad"), ("S-1-5-80-0", "broad"), ("S-1-5-3", "broad"),
            ("S-1-15-2-1", "broad"), ("S-1-5-15", "broad"), ("S-1-5-14", "broad"), ("S-1-5-32-555", "broad"),
            ("S-1-5-32-554", "broad"), ("S-1-5-64-10", "broad"), ("S-1-18-1", "broad"), ("S-1-5-32-568", "broad"),
            ("Everyone", "broad"), ("Users", "broad"), ("Authenticated Users", "broad"), ("INTERACTIVE", "broad"),
            ("NETWORK", "broad"), ("Guests", "broad"), ("S-1-5-11", "broad"), ("S-1-5-21-0-0-0-513", "broad"),
            ("S-1-5-21-0-0-0-501", "broad"), ("S-1-5-4", "broad"), ("S-1-5-7", "broad"),
            ("NoSuchAccountOnThisMachine", "unknown"),
        ]
        self.set_key()
        before = tool("list")
        allowed = []
        for account, verdict in cases:
            with self.subTest(account=account, verdict=verdict):
                if verdict == "named":
                    self.velmora("key", "allow", account)
                    allowed.append(account)
                elif verdict == "group":
                    self.refused(2, "key", "allow", account, fragments=("not an account of one identity",
                                                                         "Nothing was written"))
                    self.warned("key", "allow", "--group", account, fragments=("not an account of one identity",))
                    allowed.append(account)
                elif verdict == "broad":  # --group or not (the message is the same)
                    self.refused(2, "key", "allow", "--group", account,
                                 fragments=("is the broad group ", "Nothing was written"))
                else:
                    self.refused(2, "key", "allow", account, fragments=(f"no account named '{account}'",))
        # Every account allowed is a reader on a list that passes key check (a group meant is
        # no finding), and deny takes each away again.
        out = self.velmora("key", "check")
        self.assertEqual(tool("list").count("(A;;CC;;;"), len(allowed), tool("list"))
        for account in allowed:
            self.velmora("key", "deny", account)
        self.assertEqual(tool("list"), before)
        self.assertIn("NETWORK SERVICE (read)", out)

    def test_key_check_reads_rights_deny_entries_and_the_owner(self):
        # (list planted, key check's status, what its message or output holds)
        rows = [
            (OWN + "(A;;CC;;;NS)", 0, "NT AUTHORITY\\NETWORK SERVICE (read)."),
            (OWN + "(A;;GX;;;BU)", 4, "broad group Users"),  # generic execute reads values
            (OWN + "(A;;GA;;;AU)", 4, "broad group Authenticated Users"),
            (OWN + "(A;;WD;;;WD)", 4, "broad group Everyone"),  # may rewrite the list
            (OWN + "(A;;WO;;;IU)", 4, "broad group Interactive"),  # may take the key
            (OWN + "(A;;0x2000000;;;S-1-5-6)", 4, "broad group Service"),  # maximum allowed
            (OWN + "(A;;DC;;;BU)", 0, "It can be read by:"),  # set value only: no reading
            (OWN + "(A;CIIO;GR;;;BU)", 0, "It can be read by:"),  # for subkeys only
            ("D:P(D;;CC;;;BG)" + OWN[3:] + "(A;;KR;;;BG)", 0, "Denied: BUILTIN\\Guests (reading)."),
            ("D:P(D;;DC;;;BG)" + OWN[3:] + "(A;;CC;;;NS)", 0, "Denied: BUILTIN\\Guests (other rights, not reading)."),
            # Administrators are in Users: a deny of Users refuses them the key too.
            ("D:P(D;;CC;;;BU)" + OWN[3:] + "(A;;CC;;;NS)", 3, "a deny entry of the key refuses it"),
            ("D:P(D;;CC;;;NS)" + OWN[3:] + "(A;;CC;;;NS)", 0, "(full control). Denied: NT AUTHORITY\\NETWORK SERVICE"),
            ("O:WD" + OWN + "(A;;CC;;;NS)", 4, "owned by Everyone (S-1-1-0), which can always change its access list"),
            ("O:BU" + OWN + "(A;;CC;;;NS)", 4, "owned by BUILTIN\\Users (S-1-5-32-545)"),
            ("O:NS" + OWN + "(A;;CC;;;NS)", 4, "owned by NT AUTHORITY\\NETWORK SERVICE (S-1-5-20)"),
            ("O:SY" + OWN + "(A;;CC;;;NS)", 0, "It can be read by:"),
        ]
        self.set_key("NETWORK SERVICE")
        for planted, status, fragment in rows:
            with self.subTest(planted=planted):
                tool("plant", planted if planted.startswith("O:") else "O:BA" + planted)
                if status == 0:
                    self.assertIn(fragment, self.velmora("key", "check"))
                elif status == 4:
                    self.refused(status, "key", "check", fragments=(fragment, "fix it with: velmora key "))
                else:
                    self.refused(status, "key", "check", fragments=(fragment,))
        # An owner other than SYSTEM or Administrators is a finding of key readers too; allow
        # makes Administrators the owner again and keeps the deny entries, first.
        tool("plant", "O:WDD:P(D;;CC;;;BG)" + OWN[3:] + "(A;;CC;;;NS)")
        out = self.refused(4, "key", "readers", fragments=("owned by Everyone",))
        self.assertIn("Denied: BUILTIN\\Guests (reading).", out)
        self.velmora("key", "allow", "LOCAL SERVICE")
        self.assertEqual((tool("owner"), tool("list")),
                         ("O:BA", "D:P(D;;CC;;;BG)" + OWN[3:] + "(A;;CC;;;NS)(A;;CC;;;LS)"))
        self.velmora("key", "check")
        self.velmora("key", "readers")
        # key set keeps them as well, and key remove works through a deny that refuses reading.
        self.assertIn("Denied: BUILTIN\\Guests (reading).", self.set_key("NETWORK SERVICE"))
        self.assertEqual(tool("list"), "D:P(D;;CC;;;BG)" + OWN[3:] + "(A;;CC;;;NS)")
        tool("plant", "D:P(D;;CC;;;BU)" + OWN[3:] + "(A;;CC;;;NS)")
        self.assertEqual(self.velmora("key", "remove"), "The key setting is removed.\n")
        self.set_key("NETWORK SERVICE")
        # Allowing an account removes its own deny entry.
        tool("plant", "O:BAD:P(D;;CC;;;NS)" + OWN[3:] + "(A;;CC;;;NS)")
        self.velmora("key", "allow", "NETWORK SERVICE")
        self.assertEqual(tool("list"), OWN + "(A;;CC;;;NS)")

    def test_a_piped_key_that_begins_with_a_byte_order_mark_is_stored_with_a_warning(self):
        setting = b"\xef\xbb\xbf" + self.key_text.encode("ascii")
        out = self.warned("key", "set", input=setting, fragments=("the key given begins with a UTF-8 byte-order mark",))
        self.assertIn(f"(check value {check_value(setting)})", out)

    def test_remove_keeps_a_key_that_has_subkeys(self):
        self.set_key("NETWORK SERVICE")
        tool("subkey", "add")
        self.assertEqual(self.velmora("key", "remove"),
                         "The key setting's value is removed. Its registry key HKLM\\SOFTWARE\\Ostra\\Velmora stays, "
                         "because it has subkeys, which are not the tool's.\n")
        self.assertEqual(tool("value"), "no value")
        self.assertNotEqual(tool("list"), "no key")
        self.refused(3, "encrypt", "abc", fragments=("no key is configured",))
        self.assertIn("There is no key setting value on this machine; nothing was removed. Its registry key",
                      self.velmora("key", "remove"))
        tool("subkey", "remove")
        self.assertEqual(self.velmora("key", "remove"), "The key setting is removed.\n")
        self.assertEqual(tool("list"), "no key")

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
