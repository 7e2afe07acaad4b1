"""The velmora command as a user runs it: arguments, standard input, --lines, keys, code pages."""
import base64
import os
import resource
import sys
import unittest

from harness import SOURCE_DIR, TEXTS, UNMAPPABLE, CommandTest, codec, random_key


class UsageTest(CommandTest):
    def test_help_prints_usage_and_succeeds(self):
        # (Each command's own help: surface_test.py.)
        for args in (["--help"], ["-h"], ["help"]):
            out = self.velmora(*args).decode("utf-8")
            self.assertTrue(out.startswith("Usage: velmora [OPTIONS] encrypt [TEXT]\n"), out)
            for option in ("--codepage N", "--lines", "--key-file PATH", "Exit status"):
                self.assertIn(option, out)

    def test_bad_usage_is_status_2(self):
        cases = [
            ([], "no command"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["encrypt", "--shout", "x"], "unknown option '--shout'"),
            (["encrypt", "a", "b"], "too many arguments"),
            (["--lines", "encrypt", "text"], "--lines"),
            (["--codepage", "abc", "encrypt", "x"], "--codepage"),
            (["--codepage"], "--codepage needs a value"),
            (["--codepage=437", "encrypt", "x"], "not a Windows ANSI code page"),
            (["--codepage", "65000", "encrypt", "x"], "not a Windows ANSI code page"),
            (["--codepage", "20127", "encrypt", "x"], "not a Windows ANSI code page"),
            (["key", "set"], "for Windows"),
            (["--lines=yes", "encrypt"], "--lines takes no value"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                status, out, err = self.run_velmora(*args)
                self.assertRefused(status, err, 2, fragment, "velmora --help")
                self.assertEqual(out, b"")


class InputTest(CommandTest):
    def test_short_texts_are_their_own_base64_under_any_key(self):
        other = self.write_key(os.urandom(16).hex().encode(), name="other")
        for key in (self.key_file, other):
            self.assertEqual(self.velmora("encrypt", "abc", key_file=key), b"YWJj\n")
            self.assertEqual(self.velmora("decrypt", "YWJj", key_file=key), b"abc")
        for case in TEXTS:
            data = case["text"].encode(codec(case["codepage"]))
            if len(data) < 16:
                out = self.velmora("--codepage", str(case["codepage"]), "encrypt", case["text"])
                self.assertEqual(out, base64.b64encode(data) + b"\n", case["name"])

    def test_ciphertext_form(self):
        # 4*ceil(N/3) characters, the whole blocks changed, the last N mod 16 bytes in the clear.
        for case in TEXTS:
            data = case["text"].encode(codec(case["codepage"]))
            with self.subTest(case["name"]):
                out = self.velmora("--codepage", str(case["codepage"]), "encrypt", case["text"])
                self.assertTrue(out.endswith(b"\n"))
                cipher = out[:-1]
                self.assertEqual(len(cipher), 4 * -(-len(data) // 3))
                raw = base64.b64decode(cipher, validate=True)
                whole = len(data) // 16 * 16
                self.assertEqual(raw[whole:], data[whole:])
                for block in range(0, whole, 16):
                    self.assertNotEqual(raw[block:block + 16], data[block:block + 16])

    def test_argument_and_standard_input_agree_and_round_trip(self):
        for case in TEXTS:
            cp = str(case["codepage"])
            with self.subTest(case["name"]):
                from_argument = self.velmora("--codepage", cp, "encrypt", case["text"])
                from_input = self.velmora("--codepage", cp, "encrypt", input=case["text"])
                self.assertEqual(from_argument, from_input)
                self.assertEqual(self.velmora("--codepage", cp, "decrypt", from_argument[:-1].decode()),
                                 case["text"].encode("utf-8"))
                self.assertEqual(self.velmora("--codepage", cp, "decrypt", input=from_argument),
                                 case["text"].encode("utf-8"))

    def test_standard_input_is_taken_whole_with_its_newline(self):
        text = "a line of text, longer than a block\n"
        cipher = self.velmora("encrypt", input=text)
        self.assertNotEqual(cipher, self.velmora("encrypt", text.rstrip("\n")))
        self.assertEqual(self.velmora("decrypt", input=cipher), text.encode())

    def test_double_dash_lets_a_text_begin_with_a_dash(self):
        cipher = self.velmora("encrypt", "--", "--not-an-option, but a text")
        self.assertEqual(self.velmora("decrypt", cipher.decode().strip()), b"--not-an-option, but a text")

    def test_decrypt_tolerates_line_breaks_and_spaces(self):
        text = "A text of more than three blocks, so that its Base64 has some length."
        cipher = self.velmora("encrypt", text).decode().strip()
        broken = "\r\n".join(cipher[i:i + 10] for i in range(0, len(cipher), 10)).replace("+", " ")
        self.assertEqual(self.velmora("decrypt", input=broken), text.encode())

    def test_limits_of_the_working_buffer(self):
        longest = "x" * 4095 + "€"  # 4096 bytes in code page 1252
        cipher = self.velmora("encrypt", input=longest)
        self.assertEqual(self.velmora("decrypt", input=cipher), longest.encode())
        status, out, err = self.run_velmora("encrypt", input=longest + "y")
        self.assertRefused(status, err, 2, "longer than 4096 bytes")
        self.assertEqual(out, b"")
        status, out, err = self.run_velmora("decrypt", input=base64.b64encode(b"z" * 4097))
        self.assertRefused(status, err, 5, "more than 4096 bytes")  # as scan and rekey count such a value

    def test_refused_inputs(self):
        cases = [
            (b"caf\xe9", "not valid UTF-8 (byte 0xE9 at offset 3)"),
            (b"\xc0\xaf", "not valid UTF-8 (byte 0xC0 at offset 0)"),  # an overlong "/"
            (b"\xed\xa0\x80", "not valid UTF-8"),                       # a surrogate
            (b"before\0after", "NUL"),
        ]
        for text, fragment in cases:
            with self.subTest(text=text):
                status, out, err = self.run_velmora("encrypt", input=text)
                self.assertRefused(status, err, 2, fragment)
                self.assertEqual(out, b"")


class CodePageTest(CommandTest):
    def test_unmappable_character_is_refused_and_named(self):
        for case in UNMAPPABLE:
            with self.subTest(case["text"]):
                status, out, err = self.run_velmora("--codepage", str(case["codepage"]), "encrypt", case["text"])
                self.assertRefused(status, err, 2, f"code page {case['codepage']}", case["first"])
                self.assertEqual(out, b"")

    def test_default_code_page_is_1252(self):
        text = "Søren Ørsted"  # both letters are in 1252 and in 1257, at other places
        self.assertEqual(self.velmora("encrypt", text), self.velmora("--codepage=1252", "encrypt", text))
        self.assertNotEqual(self.velmora("encrypt", text), self.velmora("--codepage=1257", "encrypt", text))

    def test_the_shared_vectors_in_their_code_pages(self):
        # The same vectors that the DLL's tests check under Wine (code pages 1252 and 949):
        # the command, given the code page, makes and reads the same ciphertexts.
        path = SOURCE_DIR / "tests/data/service/vectors.txt"
        checked = 0
        for line in path.read_text(encoding="ascii").splitlines():
            if line.startswith("#"):
                continue
            kind, key, text, cipher = line.split(" ")
            if kind not in ("1252", "949"):
                continue
            raw = b"" if text == "-" else bytes.fromhex(text)
            cipher = "" if cipher == "-" else cipher
            if b"\0" in raw:
                continue  # the command refuses a NUL; the DLL cuts the text there
            with self.subTest(kind=kind, text=text[:32]):
                key_file = self.write_key(bytes.fromhex(key), name="vector-key")
                plain = raw.decode(codec(kind))
                out = self.velmora("--codepage", kind, "encrypt", input=plain, key_file=key_file)
                self.assertEqual(out.decode("ascii"), cipher + "\n")
                back = self.velmora("--codepage", kind, "decrypt", input=cipher, key_file=key_file)
                self.assertEqual(back, plain.encode("utf-8"))
                checked += 1
        self.assertGreaterEqual(checked, 20)

    def test_korean_round_trip_in_949(self):
        text = "대한민국의 수도는 서울입니다. 암호문 시험."
        cipher = self.velmora("--codepage", "949", "encrypt", text)
        self.assertEqual(len(base64.b64decode(cipher)), len(text.encode("cp949")))
        self.assertEqual(self.velmora("--codepage", "949", "decrypt", input=cipher), text.encode())

    def test_ascii_is_the_same_bytes_in_every_code_page(self):
        # ASCII texts are taken as they stand, in every accepted code page; decrypting reads
        # the bytes back through the code page, which must give the same characters.
        every_ascii = "".join(chr(c) for c in range(1, 0x80))
        short = "C:\\x ~y\t|z"  # under 16 bytes, so its bytes stand in the clear
        for codepage in (874, 932, 936, 949, 950, *range(1250, 1259), 65001):
            cp = str(codepage)
            with self.subTest(codepage=codepage):
                out = self.velmora("--codepage", cp, "encrypt", short)
                self.assertEqual(base64.b64decode(out), short.encode("ascii"))
                cipher = self.velmora("--codepage", cp, "encrypt", every_ascii)
                self.assertEqual(cipher, self.velmora("encrypt", every_ascii))
                self.assertEqual(self.velmora("--codepage", cp, "decrypt", cipher[:-1].decode()),
                                 every_ascii.encode("ascii"))

    def test_bytes_that_are_no_character_read_as_the_platform_reads_them(self):
        # What MultiByteToWideChar makes of them, as the component returns them: 1252 has
        # a character for 0x81; a lone or unknown double-byte sequence is the code page's
        # default character and takes its trail byte along; UTF-8 has its own rules.
        cases = [
            (1252, b"a\x81b", "a\x81b"),
            (949, b"ok\xb0", "ok?"),             # a lead byte at the end
            (949, b"\xa2\xe8y", "?y"),           # a pair that is no character
            (932, b"ok\x81", "ok\u30fb"),        # 932's default character
            (932, b"\x81 x", "\u30fbx"),          # the space went with the lead byte
            (932, b"\x80\xa0\xfd", "\x80\uf8f0\uf8f1"),
            (65001, b"a\xe0A", "a\ufffd"),        # an unfinished sequence takes the rest
            (65001, b"\xe0AA", "\ufffdAA"),
            (65001, b"\xc0\x80\xed\xa0\x80", "\ufffd" * 4),
            (65001, b"\xf0\x9f\x98\x80!", "\U0001f600!"),
        ]
        for codepage, raw, text in cases:
            with self.subTest(codepage=codepage, raw=raw):
                out = self.velmora("--codepage", str(codepage), "decrypt", base64.b64encode(raw).decode())
                self.assertEqual(out.decode("utf-8"), text)

    def test_characters_the_platform_maps_exactly_are_taken(self):
        # The platform's bytes for characters that glibc's tables lack or write otherwise:
        # C1 controls of 1252, a point of 1255, 932's single-byte extras, user-defined
        # characters, and 950's choice among two encodings of the same box characters.
        cases = [
            (1252, "\x81\x8d\x8f\x90\x9d", "818d8f909d"),
            (1255, "\u05ba", "ca"),
            (932, "\x80\uf8f0\uf8f1\uf8f2\uf8f3", "80a0fdfeff"),
            (932, "\ue000", "f040"),
            (936, "\ue000\ue4c5", "aaa1fefe"),
            (949, "\ue000", "c9a1"),
            (950, "\ue000", "fa40"),
            (950, "═╞╡╪", "f9f9f9e9f9ebf9ea"),
            (65001, "é€😀", "c3a9e282acf09f9880"),
        ]
        for codepage, text, hex_bytes in cases:
            with self.subTest(codepage=codepage, text=text):
                cipher = self.velmora("--codepage", str(codepage), "encrypt", text)
                self.assertEqual(base64.b64decode(cipher), bytes.fromhex(hex_bytes))
                self.assertEqual(self.velmora("--codepage", str(codepage), "decrypt", input=cipher),
                                 text.encode("utf-8"))
        # The ciphertext that Velmora.DLL makes of those box characters in 950.
        self.assertEqual(self.velmora("--codepage", "950", "encrypt", "═╞╡╪"), b"+fn56fnr+eo=\n")

    def test_no_composition_on_the_way_back(self):
        # A letter and a combining mark stay two characters, as the platform reads them, and
        # the command takes its own output again.
        cases = [
            (1255, "\u05d1\u05bc", "e1cc"),   # bet and dagesh
            (1258, "\u00d3\u0303", "d3de"),   # not U+1E4C
            (1258, "a\u0301", "61ec"),
        ]
        for codepage, text, hex_bytes in cases:
            with self.subTest(codepage=codepage, text=text):
                cp = str(codepage)
                back = self.velmora("--codepage", cp, "decrypt", base64.b64encode(bytes.fromhex(hex_bytes)).decode())
                self.assertEqual(back.decode("utf-8"), text)
                self.assertEqual(base64.b64decode(self.velmora("--codepage", cp, "encrypt", input=back)),
                                 bytes.fromhex(hex_bytes))

    def test_a_cut_double_byte_character_neither_hangs_nor_reads_past_its_bytes(self):
        # A2 E8 is no character of 949; once the command spun on it, reading past its buffer.
        # Random short ciphertexts (their bytes stand in the clear) are read line by line.
        out = self.run_velmora("--codepage", "949", "decrypt", "oug=", timeout=60)
        self.assertEqual(out, (0, b"?", ""))
        count = 20_000
        lines = []
        for _ in range(count):
            raw = bytes(b for b in os.urandom(15) if b not in b"\0\r\n")
            lines.append(base64.b64encode(raw).decode())
        for codepage in ("949", "932", "936", "950", "65001"):
            with self.subTest(codepage=codepage):
                status, out, err = self.run_velmora("--codepage", codepage, "--lines", "decrypt",
                                                    input="\n".join(lines) + "\n", timeout=120)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.count(b"\n"), count)
                out.decode("utf-8")  # strictly valid UTF-8

    def test_utf8_as_the_code_page(self):
        # The ANSI code page of a Windows machine set to use UTF-8: the text's own bytes.
        text = "Grüße, 서울, 東京 😀 and a tail past two blocks"
        cipher = self.velmora("--codepage", "65001", "encrypt", text)
        self.assertEqual(len(base64.b64decode(cipher)), len(text.encode("utf-8")))
        self.assertNotEqual(cipher, self.velmora("--codepage", "1252", "encrypt", "Grüße"))
        self.assertEqual(self.velmora("--codepage", "65001", "decrypt", input=cipher), text.encode("utf-8"))
        status, _, err = self.run_velmora("--codepage", "1252", "encrypt", "😀")
        self.assertRefused(status, err, 2, "U+1F600")


class DecryptToleranceTest(CommandTest):
    """The ciphertext is read as the component reads it: converted through the code page
    (best fit included), then Base64 with the decoder's tolerance."""

    def test_non_ascii_characters_are_read_through_the_code_page(self):
        cases = [
            # ā has the best fit "a" in 1252, which is a Base64 letter: "YWJjaaaa".
            ("1252", "YWJjāāāā", "abci¦š"),
            # € is the byte 0x80 in 1252, outside the alphabet, so it is skipped.
            ("1252", "YW€Jj", "abc"),
            # The trail bytes of セエシノ in 932 are Z, G, V and m: "YWJjZGVm".
            ("932", "YWJjセエシノ", "abcdef"),
            # In UTF-8 every byte of a non-ASCII character is outside the alphabet.
            ("65001", "YWJjāāāā", "abc"),
            # Full-width letters have the best fit of the letters themselves.
            ("1252", "YWJjＺＧＶｍ", "abcdef"),
        ]
        for codepage, cipher, text in cases:
            with self.subTest(codepage=codepage, cipher=cipher):
                self.assertEqual(self.velmora("--codepage", codepage, "decrypt", cipher).decode("utf-8"), text)
                self.assertEqual(self.velmora("--codepage", codepage, "decrypt", input=cipher).decode("utf-8"),
                                 text)

    def test_a_nul_character_ends_the_ciphertext(self):
        self.assertEqual(self.velmora("decrypt", input="YWJj\0ZGVm"), b"abc")

    def test_a_ciphertext_that_is_not_utf8_is_refused(self):
        status, out, err = self.run_velmora("decrypt", input=b"YWJj\xff")
        self.assertRefused(status, err, 2, "not valid UTF-8")
        self.assertEqual(out, b"")


class LinesTest(CommandTest):
    def test_each_line_is_one_text(self):
        lines = [case["text"] for case in TEXTS if case["codepage"] == 1252]
        source = "".join(line + ("\r\n" if i % 2 else "\n") for i, line in enumerate(lines))
        ciphers = self.velmora("--lines", "encrypt", input=source).decode().split("\n")
        self.assertEqual(ciphers[-1], "")
        self.assertEqual(ciphers[:-1], [self.velmora("encrypt", line).decode().strip() for line in lines])
        # A last line without its newline counts too.
        self.assertEqual(self.velmora("decrypt", "--lines", input="\n".join(ciphers[:-1])).decode(),
                         "".join(line + "\n" for line in lines))

    def test_a_large_input_streams_and_round_trips(self):
        count = 200_000
        lines = [f"row {i}: {'é' * (i % 7)}{'x' * (i % 40)}" if i % 97 else "" for i in range(count)]
        source = self.folder / "source.txt"
        source.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
        ciphers = self.folder / "ciphers.txt"
        result = self.folder / "result.txt"
        peak_kib = self.run_streaming(["--lines", "encrypt"], source, ciphers)
        self.run_streaming(["--lines", "decrypt"], ciphers, result)
        cipher_lines = ciphers.read_bytes().split(b"\n")
        self.assertEqual(len(cipher_lines), count + 1)
        self.assertEqual(cipher_lines[3].decode() + "\n", self.velmora("encrypt", lines[3]).decode())
        self.assertEqual(result.read_text(encoding="utf-8").split("\n")[:-1], lines)
        if not os.environ.get("VELMORA_SANITIZED"):
            # Input and output are megabytes each; a streaming run stays near a one-line run.
            one_line = self.folder / "one.txt"
            one_line.write_text("one line\n")
            baseline_kib = self.run_streaming(["--lines", "encrypt"], one_line, self.folder / "one.out")
            self.assertGreater(source.stat().st_size, 6 * 1024 * 1024)
            self.assertLess(peak_kib, baseline_kib + 4 * 1024)

    def run_streaming(self, args, source, target):
        """Runs velmora from file to file; returns its peak resident memory in KiB."""
        with open(source, "rb") as stdin, open(target, "wb") as stdout:
            pid = os.fork()
            if pid == 0:
                os.dup2(stdin.fileno(), 0)
                os.dup2(stdout.fileno(), 1)
                os.environ["VELMORA_KEY_FILE"] = str(self.key_file)
                os.execv(sys.modules["harness"].EXE, ["velmora", *args])
            _, status, usage = os.wait4(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return usage.ru_maxrss

    def test_a_bad_line_stops_the_run_naming_it(self):
        status, out, err = self.run_velmora("--lines", "encrypt", input="one\ntwo\nthree 中\nfour\n")
        self.assertRefused(status, err, 2, "line 3", "U+4E2D")
        self.assertEqual(out.count(b"\n"), 2)  # the results before it are written

    def test_decrypt_refuses_a_text_that_would_break_the_lines(self):
        for text in ("two\nlines, and more than a block", "ends in a carriage return\r"):
            cipher = self.velmora("encrypt", input=text).decode().strip()
            with self.subTest(text=text):
                status, _, err = self.run_velmora("--lines", "decrypt", input=f"YWJj\n{cipher}\n")
                self.assertRefused(status, err, 2, "line 2", "line break")
                self.assertEqual(self.velmora("decrypt", cipher), text.encode())


def platform_1252(data: bytes) -> str:
    """Bytes of code page 1252 as the platform reads them: as Python's codec does, but the five
    bytes that the codec leaves undefined are the C1 controls of the same numbers."""
    return "".join(chr(b) if b in (0x81, 0x8D, 0x8F, 0x90, 0x9D) else bytes([b]).decode("cp1252") for b in data)


class KeyTest(CommandTest):
    TEXT = "A text of two blocks and a tail, as a key test."

    def test_only_the_first_16_bytes_of_the_setting_count(self):
        letters = bytes(65 + (b % 26) for b in os.urandom(256))  # a 256-letter setting
        settings = [letters, letters[:16], letters[:16] + b"\n", letters[:16] + b"\r\n", letters + b"\n"]
        ciphers = {self.velmora("encrypt", self.TEXT, key_file=self.write_key(s, name=f"k{i}"))
                   for i, s in enumerate(settings)}
        self.assertEqual(len(ciphers), 1)
        other = self.write_key(letters[:15] + bytes([letters[15] ^ 1]), name="other")
        self.assertNotIn(self.velmora("encrypt", self.TEXT, key_file=other), ciphers)

    def test_a_foreign_key_gives_other_text_but_the_same_clear_tail(self):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

        cipher = self.velmora("encrypt", self.TEXT).decode().strip()
        raw = base64.b64decode(cipher)
        whole = len(raw) // 16 * 16
        for _ in range(4):
            foreign = random_key()
            other = self.write_key(foreign, name="other")
            decryptor = Cipher(algorithms.AES(foreign), modes.ECB()).decryptor()
            deciphered = decryptor.update(raw[:whole]) + decryptor.finalize() + raw[whole:]
            expected = platform_1252(deciphered.split(b"\0", 1)[0])
            out = self.velmora("decrypt", cipher, key_file=other).decode("utf-8")
            self.assertEqual(out, expected)
            self.assertNotEqual(out, self.TEXT)
            if b"\0" not in deciphered:
                self.assertTrue(out.endswith(self.TEXT[whole:]))

    def test_the_key_file_option_wins_over_the_variable(self):
        other = self.write_key(os.urandom(16).hex().encode(), name="other")
        by_option = self.velmora("--key-file", str(other), "encrypt", self.TEXT)
        self.assertEqual(by_option, self.velmora(f"--key-file={other}", "encrypt", self.TEXT))
        self.assertEqual(by_option, self.velmora("encrypt", self.TEXT, key_file=other))
        self.assertNotEqual(by_option, self.velmora("encrypt", self.TEXT))

    def test_a_key_file_open_to_others_is_refused(self):
        for mode in (0o644, 0o640, 0o604, 0o620, 0o602, 0o610):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.key_file, mode)
                status, out, err = self.run_velmora("encrypt", "abc")
                self.assertRefused(status, err, 3, str(self.key_file), "other users", f"mode 0{mode:o}",
                                   "chmod 600")
                self.assertEqual(out, b"")
        os.chmod(self.key_file, 0o400)
        self.assertEqual(self.velmora("encrypt", "abc"), b"YWJj\n")

    def test_a_key_file_that_begins_with_a_byte_order_mark_is_used_as_it_stands_with_a_warning(self):
        setting = os.urandom(16).hex().encode()
        plain = self.write_key(setting, name="plain")
        marked = self.write_key(b"\xef\xbb\xbf" + setting, name="marked")
        status, out, err = self.run_velmora("encrypt", self.TEXT, key_file=marked)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn(f"velmora: warning: the key file '{marked}' begins with a UTF-8 byte-order mark", err)
        self.assertIn("part of the key", err)
        self.assertNotIn(setting[:13].decode(), err, "the key is never shown")
        # The mark's three bytes are the key's first three.
        self.assertNotEqual(out, self.velmora("encrypt", self.TEXT, key_file=plain))
        raw = base64.b64decode(out)
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        encryptor = Cipher(algorithms.AES((b"\xef\xbb\xbf" + setting)[:16]), modes.ECB()).encryptor()
        self.assertEqual(raw[:16], encryptor.update(self.TEXT.encode("ascii")[:16]) + encryptor.finalize())

    def test_key_problems_are_status_3(self):
        short = self.write_key(b"fifteen bytes..", name="short")
        short_with_newline = self.write_key(b"fifteen bytes..\n", name="short-newline")
        big = self.write_key(b"K" * (64 * 1024 + 1), name="big")
        cases = [
            ({"env": {"VELMORA_KEY_FILE": ""}}, "no key file"),
            ({"key_file": self.folder / "missing"}, "No such file"),
            ({"key_file": self.folder}, "not a regular file"),
            ({"key_file": short}, "fewer than 16 key bytes"),
            ({"key_file": short_with_newline}, "fewer than 16 key bytes"),
            ({"key_file": big}, "larger than 64 KiB"),
        ]
        for options, fragment in cases:
            for command in (["encrypt", "abc"], ["decrypt", "YWJj"]):
                with self.subTest(fragment=fragment, command=command[0]):
                    status, out, err = self.run_velmora(*command, **options)
                    self.assertRefused(status, err, 3, fragment)
                    self.assertEqual(out, b"")


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    unittest.main()
