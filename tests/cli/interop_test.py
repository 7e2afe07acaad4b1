"""The recipes of docs/interop (OpenSSL's command line, Python, PHP, .NET) against the velmora command:
the same ciphertexts from both, and each reads what the other makes."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import EXE, SOURCE_DIR, TEXTS, CommandTest, codec, random_key

RECIPES = SOURCE_DIR / "docs/interop"


class RecipeTest(CommandTest):
    """One recipe, run as a program: RECIPE encrypt|decrypt KEYFILE CODEPAGE, texts on stdin."""

    command = None
    tool = None
    codepages = None  # the code pages the recipe is run in (all of the vectors' when None)
    skips_non_ascii = False  # decrypt skips a non-ASCII character rather than reading it in the code page

    def setUp(self):
        super().setUp()
        if shutil.which(self.tool) is None:
            self.fail(f"{self.tool} is missing: scripts/bootstrap.sh installs it")
        letters = bytes(65 + (b % 26) for b in os.urandom(256))
        # A 256-letter setting as deployments have them, and a random 16-byte key with a final newline.
        self.settings = [self.write_key(letters, name="letters"),
                         self.write_key(random_key() + b"\n", name="binary")]

    def recipe(self, mode, key, codepage, data: bytes) -> bytes:
        done = subprocess.run([*self.command, mode, str(key), str(codepage)], input=data,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout

    def cases(self):
        return [c for c in TEXTS if self.codepages is None or c["codepage"] in self.codepages]

    def test_same_ciphertexts_both_ways(self):
        for key in self.settings:
            for case in self.cases():
                cp = case["codepage"]
                text = case["text"].encode("utf-8")
                with self.subTest(key=key.name, text=case["name"]):
                    from_recipe = self.recipe("encrypt", key, cp, text)
                    from_velmora = self.velmora("--codepage", str(cp), "encrypt", case["text"], key_file=key)
                    self.assertEqual(from_recipe, from_velmora)
                    self.assertEqual(len(from_recipe) - 1, 4 * -(-len(case["text"].encode(codec(cp))) // 3))
                    # The recipe reads what velmora made, and velmora what the recipe made.
                    self.assertEqual(self.recipe("decrypt", key, cp, from_velmora), text)
                    self.assertEqual(self.velmora("--codepage", str(cp), "decrypt", input=from_recipe,
                                                  key_file=key), text)

    # Ciphertexts that are not the canonical form, read by the component's tolerant decoder:
    # unpadded, with leftover bits, misplaced or early "=", spaces for "+", line breaks and
    # other characters outside the alphabet, and non-ASCII characters that the code page
    # holds (skipped, or read by their trail bytes); (code page, ciphertext).
    TOLERANT = [
        (1252, "YQ"), (1252, "YQ="), (1252, "YQ=="), (1252, "YR=="), (1252, "YWJjZ"), (1252, "YWJjZA"),
        (1252, "Y="), (1252, "="), (1252, "YWJj="), (1252, "YWJjZA=xyz"), (1252, "YWJjZA==YWJj"),
        (1252, "YW\r\nJj"), (1252, "Y-W_J!j\t"), (1252, "+/+/ /+/"), (1252, ""), (1252, "!!--"),
        (1252, "YW€Jj"), (932, "YWJjセエシノ"), (949, "YWJj가나"),
    ]

    def test_tolerant_ciphertexts_read_as_the_component_reads_them(self):
        key = self.settings[0]
        long_text = "a text of more than two blocks, to read back from a broken ciphertext"
        cipher = self.velmora("encrypt", long_text, key_file=key).decode().strip()
        broken = "\r\n\t".join(cipher[i:i + 7] for i in range(0, len(cipher), 7)).replace("+", " ")
        tolerant = [(cp, t) for cp, t in self.TOLERANT if t.isascii() or not self.skips_non_ascii]
        for cp, text in [*tolerant, (1252, broken), (1252, cipher.rstrip("=") + "=junk=")]:
            with self.subTest(codepage=cp, ciphertext=text):
                expected = self.velmora("--codepage", str(cp), "decrypt", input=text, key_file=key)
                self.assertEqual(self.recipe("decrypt", key, cp, text.encode("utf-8")), expected)
        self.assertEqual(self.velmora("decrypt", input=broken, key_file=key), long_text.encode())

    def test_the_recipe_refuses_a_character_the_code_page_lacks(self):
        done = subprocess.run([*self.command, "encrypt", str(self.key_file), "1252"],
                              input="no won sign ₩ in 1252".encode(), capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout.strip(), b"")


    def test_refusals_are_one_line_with_the_commands_status(self):
        key = str(self.key_file)
        open_key = str(self.write_key(b"K" * 32, name="open", mode=0o644))
        short_key = str(self.write_key(b"K" * 15 + b"\n", name="short"))
        cases = [  # (arguments, standard input, status, a fragment of the message)
            ([], b"", 2, "usage: "),
            (["encrypt"], b"", 2, "usage: "),
            (["scramble", key], b"", 2, "usage: "),
            (["encrypt", key, "1252", "more"], b"", 2, "usage: "),
            (["encrypt", key, "cp1252"], b"x", 2, "CODEPAGE is a number"),
            (["encrypt", open_key], b"x", 3, "(mode 644); chmod 600 it"),
            (["decrypt", open_key], b"YWJj", 3, "(mode 644); chmod 600 it"),
            (["encrypt", str(self.folder / "missing")], b"x", 3, "cannot read the key file"),
            (["encrypt", short_key], b"x", 3, "fewer than 16 bytes"),
            (["encrypt", key], "no won sign ₩ in 1252".encode(), 2, ""),
            (["encrypt", key], b"x" * 4097, 2, "longer than 4096 bytes"),
        ]
        for args, data, status, fragment in cases:
            with self.subTest(args=args):
                done = subprocess.run([*self.command, *args], input=data, capture_output=True, timeout=60)
                err = done.stderr.decode(errors="replace")
                self.assertEqual((done.returncode, done.stdout), (status, b""), err)
                self.assertEqual(err.count("\n"), 1, err)  # one line: no traceback
                self.assertIn(fragment, err)


class OpenSslRecipeTest(RecipeTest):
    command = ["bash", str(RECIPES / "velmora-openssl.sh")]
    tool = "openssl"


class PythonRecipeTest(RecipeTest):
    command = ["python3", str(RECIPES / "velmora.py")]
    tool = "python3"


class PhpRecipeTest(RecipeTest):
    command = ["php", str(RECIPES / "velmora.php")]
    tool = "php"


class DotNetRecipeTest(RecipeTest):
    """The C# recipe, built with Mono's compiler and run by Mono (its I18N libraries give the
    code pages)."""

    tool = "mcs"
    skips_non_ascii = True

    @classmethod
    def setUpClass(cls):
        cls._built = tempfile.TemporaryDirectory(prefix="velmora-dotnet-")
        exe = Path(cls._built.name) / "Velmora.exe"
        if shutil.which("mcs"):
            subprocess.run(["mcs", "-nologo", f"-out:{exe}", str(RECIPES / "Velmora.cs")], check=True, timeout=300)
        cls.command = ["mono", str(exe)]

    @classmethod
    def tearDownClass(cls):
        cls._built.cleanup()


class DocumentTest(unittest.TestCase):
    def test_the_document_quotes_every_recipe_as_it_stands(self):
        document = (SOURCE_DIR / "docs/interop.md").read_text(encoding="utf-8")
        blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", document, re.S | re.M)
        for recipe in sorted(RECIPES.iterdir()):
            with self.subTest(recipe.name):
                self.assertIn(recipe.read_text(encoding="utf-8"), blocks)


class UsageBlockTest(unittest.TestCase):
    def test_the_document_quotes_the_commands_help_as_it_prints_it(self):
        document = (SOURCE_DIR / "docs/interop.md").read_text(encoding="utf-8")
        blocks = re.findall(r"^```\n(.*?)^```$", document, re.S | re.M)
        for command in ("encrypt", "decrypt"):
            with self.subTest(command):
                done = subprocess.run([EXE, "help", command], capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0)
                self.assertIn(done.stdout.decode("utf-8"), blocks)


if __name__ == "__main__":
    unittest.main()
