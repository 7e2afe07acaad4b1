#!/usr/bin/env python3
"""Checks Velmora's installer packages and its registration-free use, in private Wine prefixes
that are made anew for each run:

  run_packages.py content ...        the package's tables read back without installing
  run_packages.py install ...        what regsvr32 writes for the build at the installed path,
                                     then msiexec /i: files, the same registry entries in both
                                     views, velmora key set and a VBScript client from the
                                     installed files; msiexec /x leaves nothing of ours
  run_packages.py side-by-side ...   both packages together; either removed first, in either
                                     order, leaves the other working
  run_packages.py upgrade ...        a higher version replaces the product, a lower one is
                                     refused, a repair restores a deleted DLL and class key
  run_packages.py regfree ...        a native client with an application manifest, no registry
                                     entries before or after (a table of manifests and results)

Exit status 0 when every check holds; each failed check is printed.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "clients"))
import run_clients  # noqa: E402  (the Prefix, the checks and the vectors of the scripting clients)

check = run_clients.check
windows_path = run_clients.windows_path
CLASS_KEY = run_clients.CLASS_KEY
LIBID = "{F965A78A-F6B4-4A16-91A1-958AAA303CB4}"
TYPELIB_KEY = "TypeLib\\" + LIBID
INTERFACE_KEY = r"Interface\{9B83307F-0F92-409F-B5A9-4D0D1E6023CC}"
OUR_KEYS = ["Ostra.Velmora.1", "Ostra.Velmora", CLASS_KEY, TYPELIB_KEY, INTERFACE_KEY]
SETTINGS_KEY = r"HKLM\SOFTWARE\Ostra\Velmora"
FOLDERS = {32: r"C:\Program Files (x86)\Ostra\Velmora", 64: r"C:\Program Files\Ostra\Velmora"}
ARCH = {32: "x86", 64: "x64"}
VERSION = "1.0.0.1"
EPOCH = 1767225600
# Wine's msiexec gives its exit status modulo 256: 1603 (a fatal error, here the refused
# downgrade) comes out as 67.
INSTALL_FAILURE = 1603 % 256


class Prefix(run_clients.Prefix):
    def __init__(self, wine_run, wine_stop, prefix):
        super().__init__(wine_run, prefix)
        # A fresh prefix for every run: what an earlier run installed must not count.
        subprocess.run([wine_stop, prefix], check=False)
        shutil.rmtree(prefix, ignore_errors=True)
        status, output = self.run("cmd", "/c", "exit")
        check(status == 0, "cannot start the prefix %s: %s" % (prefix, output))

    def run_input(self, data, *args):
        result = subprocess.run([self.wine_run, self.prefix, *args], input=data, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=300)
        return result.returncode, result.stdout.decode("latin-1").replace("\r", "")

    def unix(self, windows):
        """The Linux path of a path on the prefix's drive C."""
        assert windows[:3].upper() == "C:\\"
        return os.path.join(self.prefix, "drive_c", *windows[3:].split("\\"))

    def snapshot(self):
        """Our entries in each registry view: {"32": [...], "64": [...]}."""
        return {view: sorted(sum((self.query(key, view) or [] for key in OUR_KEYS), [])) for view in ("32", "64")}

    def msiexec(self, *args):
        log = os.path.join(self.prefix, "msiexec-%d.log" % len(os.listdir(self.prefix)))
        status, output = self.run("msiexec", *args, "/qn", "/l*v", windows_path(log))
        return status, output


def build_msi(args, bits, dll, exe, version, out):
    subprocess.run([sys.executable, args.build_py, "msi", "--bits", str(bits), "--dll", dll, "--exe", exe,
                    "--version", version, "--epoch", str(EPOCH), "--out", out], check=True)
    return out


def describe(entries):
    return "\n  ".join(entries) if entries else "(nothing)"


def compare(actual, expected, what):
    for view in ("32", "64"):
        missing = [e for e in expected[view] if e not in actual[view]]
        extra = [e for e in actual[view] if e not in expected[view]]
        check(not missing and not extra, "%s, %s-bit view: missing\n  %s\nunexpected\n  %s" % (
            what, view, describe(missing), describe(extra)))


def regsvr32_reference(prefix, bits, dll):
    """What regsvr32 writes for the build when its DLL is at the installed path, in both
    views; the DLL is unregistered and removed again afterwards."""
    folder = FOLDERS[bits]
    target = prefix.unix(folder + "\\Velmora.DLL")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(dll, target)
    status, output = prefix.run("regsvr32", "/s", folder + "\\Velmora.DLL")
    check(status == 0, "regsvr32 of %s gave %d: %s" % (folder, status, output))
    reference = prefix.snapshot()
    check(any(CLASS_KEY + "\\InprocServer32\\[@]=" in e for e in reference["32" if bits == 32 else "64"]),
          "regsvr32 wrote no class in the %d-bit view" % bits)
    prefix.run("regsvr32", "/u", "/s", folder + "\\Velmora.DLL")
    shutil.rmtree(prefix.unix(folder.rsplit("\\", 1)[0]))
    # Wine's UnRegisterTypeLib leaves nothing either; entries from regsvr32 must not pass
    # for the package's below.
    compare(prefix.snapshot(), {"32": [], "64": []}, "after regsvr32 /u")
    if bits == 32:
        # Wine's regsvr32 of the x86 build writes the interface's keys into the 64-bit view
        # as well; the x86 package may hold no 64-bit component, so it writes its own view's.
        reference["64"] = [e for e in reference["64"] if not e.startswith(INTERFACE_KEY)]
    return reference


def check_files(prefix, bits, dll, exe):
    for source, name in ((dll, "Velmora.DLL"), (exe, "velmora.exe")):
        installed = prefix.unix(FOLDERS[bits] + "\\" + name)
        if check(os.path.isfile(installed), "%s is not installed in %s" % (name, FOLDERS[bits])):
            check(open(installed, "rb").read() == open(source, "rb").read(), "%s installed is not the build's" % name)


def check_gone(prefix, bits):
    folder = prefix.unix(FOLDERS[bits])
    check(not os.path.exists(folder), "%s is still there: %s" % (FOLDERS[bits],
                                                                  os.listdir(folder) if os.path.isdir(folder) else ""))


def set_key(prefix, bits, command=None):
    """velmora key set from the installed command (or COMMAND), the test key piped in."""
    status, output = prefix.run_input(bytes.fromhex(run_clients.KEY_HEX), command or FOLDERS[bits] + "\\velmora.exe",
                                      "key", "set")
    check(status == 0, "velmora key set (%s) gave %d: %s" % (ARCH[bits], status, output))


def check_working(prefix, bits, vectors, where):
    """The installed command and a VBScript client of the build's bitness round-trip the vectors."""
    for text, cipher in vectors:
        status, output = prefix.run(FOLDERS[bits] + "\\velmora.exe", "encrypt", text)
        check(status == 0 and output == cipher + "\n",
              "%s: velmora encrypt %r gave %d %r, the vectors say %r" % (where, text, status, output, cipher))
    cscript = r"C:\windows\syswow64\cscript.exe" if bits == 32 else r"C:\windows\system32\cscript.exe"
    script = os.path.join(SOURCE, "tests", "clients", "velmora_client.vbs")
    for progid in run_clients.PROGIDS:
        status, output = prefix.run(cscript, "//nologo", windows_path(script), progid, *[t for t, _ in vectors],
                                    wine64=bits == 64)
        lines = output.rstrip("\n").split("\n")
        label = "%s, VBScript with %s" % (where, progid)
        check(status == 0 and lines[-1] == "CLIENT DONE 0", "%s failed (%d):\n%s" % (label, status, output))
        check(("HOST " + ("x86" if bits == 32 else "AMD64")) in lines, "%s: not the %d-bit host" % (label, bits))
        for index, (text, cipher) in enumerate(vectors, start=1):
            check("ENCRYPTED %d %s" % (index, cipher) in lines, "%s: Encrypt(%r) is not %r" % (label, text, cipher))
            check("DECRYPTED %d %s" % (index, text) in lines, "%s: Decrypt did not give %r" % (label, text))


def check_settings_stay(prefix):
    status, output = prefix.run("reg", "query", SETTINGS_KEY, "/v", "CipherKey", "/reg:64")
    check(status == 0 and "CipherKey" in output, "the key setting is gone: %s" % output)


def command_install(args):
    prefix = Prefix(args.wine_run, args.wine_stop, args.prefix)
    bits = args.bits
    vectors = run_clients.client_vectors(args.vectors)
    reference = regsvr32_reference(prefix, bits, args.dll)
    msi = build_msi(args, bits, args.dll, args.exe, VERSION, os.path.join(args.work, "install-%s.msi" % ARCH[bits]))
    status, output = prefix.msiexec("/i", windows_path(msi))
    check(status == 0, "msiexec /i gave %d: %s" % (status, output))
    check_files(prefix, bits, args.dll, args.exe)
    compare(prefix.snapshot(), reference, "installed by the package, against regsvr32")
    set_key(prefix, bits)
    check_working(prefix, bits, vectors, "installed " + ARCH[bits])
    status, output = prefix.msiexec("/x", windows_path(msi))
    check(status == 0, "msiexec /x gave %d: %s" % (status, output))
    check_gone(prefix, bits)
    check(not os.path.exists(prefix.unix(FOLDERS[bits].rsplit("\\", 1)[0])), "the Ostra folder is still there")
    compare(prefix.snapshot(), {"32": [], "64": []}, "after msiexec /x")
    check_settings_stay(prefix)


def command_side_by_side(args):
    prefix = Prefix(args.wine_run, args.wine_stop, args.prefix)
    vectors = run_clients.client_vectors(args.vectors)
    builds = {32: (args.dll32, args.exe32), 64: (args.dll, args.exe)}
    msis = {bits: build_msi(args, bits, dll, exe, VERSION, os.path.join(args.work, "both-%s.msi" % ARCH[bits]))
            for bits, (dll, exe) in builds.items()}
    for first, second in ((32, 64), (64, 32)):
        where = "%s and %s installed" % (ARCH[first], ARCH[second])
        for bits in (first, second):
            status, output = prefix.msiexec("/i", windows_path(msis[bits]))
            check(status == 0, "%s: msiexec /i %s gave %d: %s" % (where, ARCH[bits], status, output))
        set_key(prefix, 64)
        for bits in (32, 64):
            check_working(prefix, bits, vectors, where)
        status, output = prefix.msiexec("/x", windows_path(msis[first]))
        check(status == 0, "msiexec /x %s gave %d: %s" % (ARCH[first], status, output))
        check_gone(prefix, first)
        check_files(prefix, second, *builds[second])
        left = prefix.snapshot()
        own = "32" if second == 32 else "64"
        check(any(e.startswith(CLASS_KEY + "\\InprocServer32\\[@]=") for e in left[own]),
              "%s removed first: the class of %s is gone" % (ARCH[first], ARCH[second]))
        check(not any(e.startswith(CLASS_KEY) for e in left["64" if own == "32" else "32"]),
              "%s removed first: its class is still registered" % ARCH[first])
        check("Ostra.Velmora\\[@]=Velmora Class" in left["32"] and "Ostra.Velmora\\[@]=Velmora Class" in left["64"],
              "%s removed first: the ProgIDs are gone" % ARCH[first])
        check_working(prefix, second, vectors, "%s removed first, %s left" % (ARCH[first], ARCH[second]))
        status, output = prefix.msiexec("/x", windows_path(msis[second]))
        check(status == 0, "msiexec /x %s gave %d: %s" % (ARCH[second], status, output))
        check_gone(prefix, second)
        compare(prefix.snapshot(), {"32": [], "64": []}, "after removing %s, then %s" % (ARCH[first], ARCH[second]))
        check_settings_stay(prefix)


def installed_products(prefix, bits):
    """The display versions of our products in the uninstall list."""
    # A product is listed in the registry view of its package's bitness.
    status, output = prefix.run("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s",
                                "/reg:%d" % bits)
    versions, name = [], None
    for line in output.split("\n"):
        fields = line.split("    ")
        if len(fields) >= 4 and fields[1] == "DisplayName":
            name = fields[3]
        elif len(fields) >= 4 and fields[1] == "DisplayVersion" and name == "Velmora (%s)" % ARCH[bits]:
            versions.append(fields[3])
        elif line.startswith("HKEY_"):
            name = None
    return sorted(versions)


def command_upgrade(args):
    prefix = Prefix(args.wine_run, args.wine_stop, args.prefix)
    bits = args.bits
    vectors = run_clients.client_vectors(args.vectors)
    older, newer = "1.0.0.1", "1.0.1.1"
    msi = {v: build_msi(args, bits, args.dll, args.exe, v, os.path.join(args.work, "upgrade-%s.msi" % v))
           for v in (older, newer)}
    status, output = prefix.msiexec("/i", windows_path(msi[older]))
    check(status == 0, "msiexec /i %s gave %d: %s" % (older, status, output))
    set_key(prefix, bits)
    status, output = prefix.msiexec("/i", windows_path(msi[newer]))
    check(status == 0, "the upgrade to %s gave %d: %s" % (newer, status, output))
    check(installed_products(prefix, bits) == [newer], "after the upgrade: products %s" % installed_products(prefix, bits))
    check_working(prefix, bits, vectors, "upgraded to " + newer)

    status, output = prefix.msiexec("/i", windows_path(msi[older]))
    check(status == INSTALL_FAILURE, "the downgrade to %s gave %d, expected %d: %s" % (older, status, INSTALL_FAILURE, output))
    check(installed_products(prefix, bits) == [newer], "after the downgrade: products %s" % installed_products(prefix, bits))

    os.remove(prefix.unix(FOLDERS[bits] + "\\Velmora.DLL"))
    view = "/reg:32" if bits == 32 else "/reg:64"
    status, output = prefix.run("reg", "delete", "HKCR\\" + CLASS_KEY, "/f", view)
    check(status == 0 and prefix.query(CLASS_KEY, view[5:]) is None, "cannot delete the class key: %s" % output)
    status, output = prefix.msiexec("/i", windows_path(msi[newer]), "REINSTALL=ALL", "REINSTALLMODE=amus")
    check(status == 0, "the repair gave %d: %s" % (status, output))
    check_files(prefix, bits, args.dll, args.exe)
    check(prefix.query(CLASS_KEY, view[5:]) is not None, "the repair did not restore the class key")
    check_working(prefix, bits, vectors, "repaired")

    status, output = prefix.msiexec("/x", windows_path(msi[newer]))
    check(status == 0, "msiexec /x gave %d: %s" % (status, output))
    check_gone(prefix, bits)
    check(installed_products(prefix, bits) == [], "after removal: products %s" % installed_products(prefix, bits))
    compare(prefix.snapshot(), {"32": [], "64": []}, "after msiexec /x")


# Registration-free rows: the client (with its application manifest or without), the
# assembly manifest beside the DLL (as generated, or without its type library), the mode,
# and what the client must print. The cross-apartment row comes last: on that path Wine
# registers the manifest's type library itself.
OK, S_OK = "OK", "0x00000000"
REGDB_E_CLASSNOTREG, CO_E_CLASSSTRING = "0x80040154", "0x800401F3"
TYPE_E_LIBNOTREGISTERED = "0x8002801D"
PROGIDS = ("Ostra.Velmora", "Ostra.Velmora.1")


def expect_direct(count, dispatch=OK):
    lines = {"CREATE clsid": S_OK}
    for index in range(1, count + 1):
        lines["EARLY %d" % index] = OK
        lines["DISPATCH %d" % index] = dispatch
    for progid in PROGIDS:
        lines["CREATE progid-" + progid] = S_OK
        lines["EARLY-%s 1" % progid] = OK
    return lines


def expect_apartment(count):
    lines = {"CREATE clsid": S_OK, "MARSHAL": S_OK, "UNMARSHAL": S_OK}
    lines.update({"APARTMENT %d" % index: OK for index in range(1, count + 1)})
    return lines


REGFREE_CASES = [
    # name, client ("client" with its manifest resource, "plain" without, "file": the plain
    # one with the manifest as PROGRAM.exe.manifest), assembly manifest, where the assembly
    # sits (beside the program or in a subfolder named after it), mode, expected lines.
    ("manifest", "client", "full", "beside", "direct", expect_direct),
    ("manifest-file", "file", "full", "beside", "direct", expect_direct),
    ("assembly-folder", "client", "full", "subfolder", "direct", expect_direct),
    ("no-manifest", "plain", "full", "beside", "direct",
     lambda count: {"CREATE clsid": REGDB_E_CLASSNOTREG,
                    **{"CREATE progid-" + progid: CO_E_CLASSSTRING for progid in PROGIDS}}),
    # Calls by name need the type library: without it in the manifest they fail.
    ("no-type-library", "client", "no-typelib", "beside", "direct",
     lambda count: expect_direct(count, dispatch="ENCRYPT-" + TYPE_E_LIBNOTREGISTERED)),
    ("apartment", "client", "full", "beside", "apartment", expect_apartment),
]


def command_regfree(args):
    prefix = Prefix(args.wine_run, args.wine_stop, args.prefix)
    bits = args.bits
    vectors = run_clients.client_vectors(args.vectors)
    nothing = {"32": [], "64": []}
    compare(prefix.snapshot(), nothing, "before the registration-free clients")
    set_key(prefix, bits, windows_path(args.exe))
    manifest = os.path.join(args.work, "Ostra.Velmora.manifest")
    subprocess.run([sys.executable, os.path.join(SOURCE, "packaging", "generate.py"), "manifest",
                    "--rgs", os.path.join(SOURCE, "server", "Velmora.rgs"), "--idl", os.path.join(SOURCE, "server", "Velmora.idl"),
                    "--bits", str(bits), "--version", args.assembly_version, "--out", manifest], check=True)
    full = open(manifest, "rb").read()
    manifests = {"full": full, "no-typelib": b"".join(
        line for line in full.splitlines(keepends=True) if b"<typelib " not in line)}
    check(manifests["no-typelib"] != full, "the manifest has no type library to leave out")
    clients = {"client": args.client, "plain": args.plain_client, "file": args.plain_client}
    for name, client, assembly, layout, mode, expected in REGFREE_CASES:
        if mode == "apartment":
            # What the rows before left: nothing at all.
            compare(prefix.snapshot(), nothing, "after the registration-free clients")
        folder = prefix.unix("C:\\regfree\\" + name)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(clients[client], os.path.join(folder, "client.exe"))
        if client == "file":
            shutil.copyfile(args.client_manifest, os.path.join(folder, "client.exe.manifest"))
        assembly_folder = folder if layout == "beside" else os.path.join(folder, "Ostra.Velmora")
        os.makedirs(assembly_folder, exist_ok=True)
        shutil.copyfile(args.dll, os.path.join(assembly_folder, "Velmora.DLL"))
        with open(os.path.join(assembly_folder, "Ostra.Velmora.manifest"), "wb") as out:
            out.write(manifests[assembly])
        arguments = [value for vector in vectors for value in vector]
        status, output = prefix.run("C:\\regfree\\%s\\client.exe" % name, mode, *arguments)
        lines = output.rstrip("\n").split("\n")
        check(status == 0 and lines[-1] == "DONE", "%s: the client failed (%d):\n%s" % (name, status, output))
        seen = {}
        for line in lines[:-1]:
            key, _, value = line.rpartition(" ")
            seen[key] = value
        want = expected(len(vectors))
        check(seen == want, "%s: the client printed\n  %s\nexpected\n  %s" % (
            name, "\n  ".join("%s %s" % item for item in sorted(seen.items())),
            "\n  ".join("%s %s" % item for item in sorted(want.items()))))
    left = prefix.snapshot()
    for view in ("32", "64"):
        check(not [e for e in left[view] if e.startswith((CLASS_KEY, "Ostra.Velmora"))],
              "after the cross-apartment client, %s-bit view: %s" % (view, describe(left[view])))
    wine_own = sorted(set(left["32"] + left["64"]))
    if wine_own:
        print("registered by Wine on the cross-apartment path (not by Velmora):\n  " + describe(wine_own))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["install", "side-by-side", "upgrade", "regfree"])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--wine-stop", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True, help="a folder for the packages the test makes")
    parser.add_argument("--build-py", required=True)
    parser.add_argument("--bits", type=int, choices=[32, 64], required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll32", help="side-by-side: the x86 build's DLL")
    parser.add_argument("--exe32", help="side-by-side: the x86 build's command")
    parser.add_argument("--vectors", required=True)
    parser.add_argument("--client", help="regfree: the client with its application manifest")
    parser.add_argument("--plain-client", help="regfree: the same client without one")
    parser.add_argument("--client-manifest", help="regfree: the client's application manifest")
    parser.add_argument("--assembly-version", help="regfree: the version of the assembly")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    commands = {"install": command_install, "side-by-side": command_side_by_side, "upgrade": command_upgrade,
                "regfree": command_regfree}
    commands[args.check](args)
    failures = run_clients.failures
    print("%d failed checks" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
