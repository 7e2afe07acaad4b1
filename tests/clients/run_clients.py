#!/usr/bin/env python3
"""Drives Velmora.DLL from outside, as a Windows user would, in a private Wine prefix.

  run_clients.py registration ...   regsvr32, then `reg query` of both registry views,
                                    then regsvr32 /u
  run_clients.py script ...         regsvr32, a test key, then a VBScript or JScript
                                    client run by Wine's own cscript for both ProgIDs,
                                    checked against the shared vectors and the velmora
                                    command; then regsvr32 /u

Exit status 0 when every check holds; each failed check is printed.
"""
import argparse
import os
import re
import subprocess
import sys

CLASS_KEY = r"CLSID\{0BC67A66-04C5-4BEE-91F4-B04EA8DC288E}"
SCRIPT_KEYS = ["Ostra.Velmora.1", "Ostra.Velmora", CLASS_KEY]
PROGIDS = ["Ostra.Velmora", "Ostra.Velmora.1"]
# The key the clients run under, and the vectors made under it (only its first 16 bytes count).
KEY_HEX = "444f4e505a4953484e4b474e524d434c"
# What each scripting host makes of the type information's answers: DISP_E_UNKNOWNNAME from
# GetIDsOfNames for a method that is not there, DISP_E_BADPARAMCOUNT from Invoke for a
# call without its argument.
HOST_ERRORS = {
    ".vbs": {"UNKNOWN-METHOD-ERROR": "1B6", "NO-ARGUMENT-ERROR": "1C2"},
    ".js": {"UNKNOWN-METHOD-ERROR": "800A01B6", "NO-ARGUMENT-ERROR": "8002000E"},
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message)
    return condition


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Prefix:
    def __init__(self, wine_run, prefix):
        self.wine_run = wine_run
        self.prefix = prefix

    def run(self, *args, wine64=False):
        """Runs a Windows program in the prefix; wine64 starts it with Wine's 64-bit loader,
        which a 64-bit program named by its Windows path needs."""
        loader = ["--wine64"] if wine64 else []
        result = subprocess.run([self.wine_run, *loader, self.prefix, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
        return result.returncode, result.stdout.decode("latin-1").replace("\r", "")

    def query(self, key, view):
        """The entries below HKCR\\key in the view ("32" or "64"): "PATH" and
        "PATH\\[NAME]=DATA" (@ for the default value), or None when the key is missing."""
        status, output = self.run("reg", "query", "HKCR\\" + key, "/s", "/reg:" + view)
        if status != 0:
            return None
        entries, path = [], None
        for line in output.split("\n"):
            if line.startswith("HKEY_CLASSES_ROOT\\"):
                path = line[len("HKEY_CLASSES_ROOT\\"):].strip()
                entries.append(path)
            elif path and line.startswith("    ") and line.strip():
                match = re.match(r"^    (.*?)    (REG_\w+)    ?(.*)$", line)
                if check(match, "cannot read the line %r of reg query" % line):
                    name = "@" if match.group(1) == "(Default)" else match.group(1)
                    data = match.group(3) if match.group(2) == "REG_SZ" else "<%s>" % match.group(2)
                    entries.append("%s\\[%s]=%s" % (path, name, data))
        return entries

    def registered_entries(self, view):
        entries = []
        for key in SCRIPT_KEYS:
            entries += self.query(key, view) or []
        return sorted(entries)


def expected_entries(writes_file, module):
    entries = []
    for line in open(writes_file, encoding="ascii"):
        line = line.rstrip("\r\n")
        if line.startswith("create ") and line != "create CLSID":
            entries.append(line[len("create "):])
        elif line.startswith("set "):
            entries.append(line[len("set "):].replace("%MODULE%", module))
    return sorted(entries)


def register(prefix, dll, undo=False):
    status, output = prefix.run("regsvr32", *(["/u"] if undo else []), "/s", windows_path(dll))
    check(status == 0, "regsvr32 %s gave %d: %s" % ("/u" if undo else "", status, output))


def check_registration(args, prefix):
    own, other = ("32", "64") if args.bits == 32 else ("64", "32")
    register(prefix, args.dll, undo=True)
    check(prefix.registered_entries(own) == [], "entries left before registration")

    register(prefix, args.dll)
    entries = prefix.registered_entries(own)
    server = [e for e in entries if e.startswith(CLASS_KEY + "\\InprocServer32\\[@]=")]
    if check(len(server) == 1, "no InprocServer32 default value in %s" % entries):
        module = server[0].split("]=", 1)[1]
        check(module.lower().endswith("\\velmora.dll") and "''" not in module, "server path %r" % module)
        status, unix = prefix.run("winepath", "-u", module)
        check(status == 0 and os.path.samefile(unix.strip(), args.dll),
              "InprocServer32 %r does not name %s" % (module, args.dll))
        check(entries == expected_entries(args.writes, module),
              "view %s after regsvr32:\n  %s\nexpected:\n  %s" % (
                  own, "\n  ".join(entries), "\n  ".join(expected_entries(args.writes, module))))
    # The class is in this build's view only; the ProgIDs are seen from both.
    check(prefix.query(CLASS_KEY, other) is None, "the class is also in the %s-bit view" % other)
    check(prefix.query("Ostra.Velmora", other) is not None, "the ProgID is not seen from the other view")
    tlb = prefix.query(r"TypeLib\{F965A78A-F6B4-4A16-91A1-958AAA303CB4}", own) or []
    check(any(e.startswith(r"TypeLib\{F965A78A-F6B4-4A16-91A1-958AAA303CB4}\1.0\0\win" + str(args.bits) + r"\[@]=")
              for e in tlb), "type library not registered: %s" % tlb)

    register(prefix, args.dll, undo=True)
    check(prefix.registered_entries(own) == [], "entries left after regsvr32 /u: %s" % prefix.registered_entries(own))
    check(prefix.query(r"TypeLib\{F965A78A-F6B4-4A16-91A1-958AAA303CB4}", own) is None,
          "type library still registered after regsvr32 /u")
    check(prefix.query("CLSID", own) is not None, "CLSID removed")


def client_vectors(vectors_file):
    """(text, ciphertext) of the code-page-1252 vectors under KEY_HEX whose text can be a
    command-line argument as it stands: printable ASCII, no quotes, no edge spaces."""
    vectors = []
    for line in open(vectors_file, encoding="ascii"):
        fields = line.split()
        if len(fields) != 4 or fields[0] != "1252" or not fields[1].startswith(KEY_HEX) or fields[2] == "-":
            continue
        text = bytes.fromhex(fields[2])
        if all(0x20 <= b < 0x7F and b not in b"\"'^%&<>|" for b in text) and text.strip() == text:
            vectors.append((text.decode("ascii"), fields[3]))
    check(len(vectors) >= 3, "too few vectors for the clients: %d" % len(vectors))
    return vectors


def check_script(args, prefix):
    register(prefix, args.dll)
    status, output = prefix.run(windows_path(args.set_key), KEY_HEX)
    check(status == 0, "cannot set the test key: %s" % output)
    vectors = client_vectors(args.vectors)
    texts = [text for text, _ in vectors]

    if args.velmora:
        for text, cipher in vectors:
            status, output = prefix.run(windows_path(args.velmora), "encrypt", text)
            check(status == 0 and output == cipher + "\n",
                  "velmora encrypt %r gave %d %r, the vectors say %r" % (text, status, output, cipher))

    # The host of the build's own bitness: only it can load this build of the DLL.
    cscript = r"C:\windows\syswow64\cscript.exe" if args.bits == 32 else r"C:\windows\system32\cscript.exe"
    extension = os.path.splitext(args.script)[1]
    for progid in PROGIDS:
        status, output = prefix.run(cscript, "//nologo", windows_path(args.script), progid, *texts,
                                    wine64=args.bits == 64)
        lines = output.rstrip("\n").split("\n")
        where = "%s with %s" % (os.path.basename(args.script), progid)
        check(status == 0, "%s exited with %d:\n%s" % (where, status, output))
        check(lines[-1] == "CLIENT DONE 0", "%s did not finish: %r" % (where, lines[-1]))
        host = "x86" if args.bits == 32 else "AMD64"
        check("HOST " + host in lines, "%s: not run by the %d-bit host: %r" % (where, args.bits, lines[:1]))
        seen = {}
        for line in lines:
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0] in ("ENCRYPTED", "DECRYPTED"):
                seen[(parts[0], int(parts[1]))] = parts[2]
            elif len(parts) == 2 and parts[0] in HOST_ERRORS[extension]:
                seen[parts[0]] = parts[1]
        for index, (text, cipher) in enumerate(vectors, start=1):
            check(seen.get(("ENCRYPTED", index)) == cipher,
                  "%s: Encrypt(%r) gave %r, expected %r" % (where, text, seen.get(("ENCRYPTED", index)), cipher))
            check(seen.get(("DECRYPTED", index)) == text,
                  "%s: Decrypt gave %r, expected %r" % (where, seen.get(("DECRYPTED", index)), text))
        for name, code in HOST_ERRORS[extension].items():
            check(seen.get(name) == code, "%s: %s is %r, expected %s" % (where, name, seen.get(name), code))
    register(prefix, args.dll, undo=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["registration", "script"])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--bits", type=int, choices=[32, 64], required=True)
    parser.add_argument("--writes", help="the ordered registry writes of the registration script")
    parser.add_argument("--script", help="the VBScript or JScript client")
    parser.add_argument("--set-key", help="the test helper that writes the key setting")
    parser.add_argument("--velmora", help="the velmora command, to compare with")
    parser.add_argument("--vectors", help="the shared vectors")
    args = parser.parse_args()
    prefix = Prefix(args.wine_run, args.prefix)
    if args.check == "registration":
        check_registration(args, prefix)
    else:
        check_script(args, prefix)
    print("%d failed checks" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
