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
  run_packages.py upgrade ...        a higher version replaces a product of 1.0.0.1 while a
                                     client holds the DLL, a lower one is refused, the same
                                     version (the same package, a rebuilt one) installed again,
                                     a repair after deleting the registration and the DLL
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
VERSION = "1.1.0"
EPOCH = 1767225600
SESSION_ENVIRONMENT = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# What Windows Installer returns for success that needs a restart (files in use replaced then).
REBOOT_REQUIRED = 3010 % 256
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
        self.logs = getattr(self, "logs", 0) + 1
        log = os.path.join(self.prefix, "msiexec-%d.log" % self.logs)
        status, output = self.run("msiexec", *args, "/qn", "/l*v", windows_path(log))
        self.last_log = log
        return status, output

    def log_text(self):
        data = open(self.last_log, "rb").read() if os.path.exists(self.last_log) else b""
        return data.decode("utf-16-le" if data[:2] == b"\xff\xfe" else "latin-1", errors="replace")


def build_msi(args, bits, dll, exe, version, out, epoch=EPOCH):
    """The package of VERSION; the files as packed (stripped) go to OUT.files/."""
    staged = out + ".files"
    os.makedirs(staged, exist_ok=True)
    subprocess.run([sys.executable, args.build_py, "msi", "--bits", str(bits), "--dll", dll, "--exe", exe,
                    "--version", version, "--epoch", str(epoch), "--out", out, "--staged", staged], check=True)
    return out


def packed(msi):
    """(DLL, command) as the package holds them."""
    return os.path.join(msi + ".files", "Velmora.DLL"), os.path.join(msi + ".files", "velmora.exe")


def as_version(msi, bits, version, out):
    """A copy of the package MSI that says it is VERSION (another product), as a package of
    an earlier release (1.0.0.1, four fields) said."""
    shutil.copyfile(msi, out)
    for query in ("UPDATE `Property` SET `Value` = '%s' WHERE `Property` = 'ProductVersion'" % version,
                  "UPDATE `Property` SET `Value` = '{7D1A3C52-6E0B-4F39-8B8E-000000000%03d}' "
                  "WHERE `Property` = 'ProductCode'" % len(version)):
        subprocess.run(["msibuild", out, "-q", query], check=True)
    subprocess.run(["msibuild", out, "-s", "Velmora %s (%s)" % (version, ARCH[bits]), "Ostra",
                    ("Intel" if bits == 32 else "x64") + ";1033", "{7D1A3C52-6E0B-4F39-8B8E-000000001%03d}" % bits],
                   check=True)
    return out


def without_help_folder(reference):
    return {view: [e for e in entries if "\\HELPDIR" not in e] for view, entries in reference.items()}


def uninstall_entry(prefix, bits):
    """The values of our product's Add/Remove Programs entry: {name: data}."""
    status, output = prefix.run("reg", "query", UNINSTALL, "/s", "/reg:%d" % bits)
    entries, current = [], {}
    for line in output.split("\n"):
        if line.startswith("HKEY_"):
            current = {}
            entries.append(current)
        fields = line.split("    ")
        if len(fields) >= 4:
            current[fields[1]] = fields[3]
    ours = [e for e in entries if e.get("DisplayName") == "Velmora (%s)" % ARCH[bits]]
    return ours[0] if len(ours) == 1 else None


def system_path(prefix):
    """The folders of the system PATH (empty elements, which name no folder, left out)."""
    status, output = prefix.run("reg", "query", SESSION_ENVIRONMENT, "/v", "PATH")
    fields = [line.split("    ") for line in output.split("\n") if "PATH" in line]
    return [f for f in fields[0][3].split(";") if f] if fields and len(fields[0]) >= 4 else []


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
    path_before = system_path(prefix)
    status, output = prefix.msiexec("/i", windows_path(msi))
    check(status == 0, "msiexec /i gave %d: %s" % (status, output))
    check_files(prefix, bits, *packed(msi))
    compare(prefix.snapshot(), reference, "installed by the package, against regsvr32")
    entry = uninstall_entry(prefix, bits) or {}
    check(entry.get("InstallLocation") == FOLDERS[bits] + "\\", "Add/Remove Programs: %s" % entry)
    check(entry.get("NoModify") == "0x1" and entry.get("DisplayVersion") == VERSION, "Add/Remove Programs: %s" % entry)
    check(system_path(prefix) == path_before, "the PATH changed without the feature: %s" % system_path(prefix))
    set_key(prefix, bits)
    check_working(prefix, bits, vectors, "installed " + ARCH[bits])
    # The optional feature: the command's folder at the end of the system PATH, and gone again.
    for features, expected in (("ADDLOCAL=CommandPath", path_before + [FOLDERS[bits] + "\\"]),
                               ("REMOVE=CommandPath", path_before)):
        status, output = prefix.msiexec("/i", windows_path(msi), features)
        check(status == 0 and system_path(prefix) == expected, "%s gave %d, PATH %s" % (
            features, status, system_path(prefix)))
    status, output = prefix.msiexec("/i", windows_path(msi), "ADDLOCAL=CommandPath")
    status, output = prefix.msiexec("/x", windows_path(msi))
    check(status == 0, "msiexec /x gave %d: %s" % (status, output))
    check("HKLM\\SOFTWARE\\Ostra\\Velmora (value CipherKey) is kept" in prefix.log_text(),
          "the removal's log does not say that the key setting is kept")
    check(system_path(prefix) == path_before, "the PATH after removal: %s" % system_path(prefix))
    check_gone(prefix, bits)
    check(not os.path.exists(prefix.unix(FOLDERS[bits].rsplit("\\", 1)[0])), "the Ostra folder is still there")
    compare(prefix.snapshot(), {"32": [], "64": []}, "after msiexec /x")
    check_settings_stay(prefix)


def command_side_by_side(args):
    prefix = Prefix(args.wine_run, args.wine_stop, args.prefix)
    vectors = run_clients.client_vectors(args.vectors)
    builds = {32: (args.dll32, args.exe32), 64: (args.dll, args.exe)}
    references = {bits: regsvr32_reference(prefix, bits, dll) for bits, (dll, _) in builds.items()}
    msis = {bits: build_msi(args, bits, dll, exe, VERSION, os.path.join(args.work, "both-%s.msi" % ARCH[bits]))
            for bits, (dll, exe) in builds.items()}
    builds = {bits: packed(msi) for bits, msi in msis.items()}
    # (the order of installation, the package removed first): the one installed last removed
    # (the help folder it wrote must not stay), and the one installed first.
    for order, first in (((32, 64), 64), ((64, 32), 32), ((32, 64), 32)):
        second = 96 - first
        where = "%s then %s installed" % (ARCH[order[0]], ARCH[order[1]])
        for bits in order:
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
        # What regsvr32 of the remaining DLL writes, but the help folder: a value that both
        # packages write differently goes with the package removed (no stale folder stays)...
        compare(left, without_help_folder(references[second]), "%s removed first, against regsvr32 of %s" % (
            ARCH[first], ARCH[second]))
        check_working(prefix, second, vectors, "%s removed first, %s left" % (ARCH[first], ARCH[second]))
        # ... and a repair of the remaining package writes it again.
        status, output = prefix.msiexec("/i", windows_path(msis[second]), "REINSTALL=ALL", "REINSTALLMODE=amus")
        check(status == 0, "the repair of %s gave %d: %s" % (ARCH[second], status, output))
        compare(prefix.snapshot(), references[second], "%s removed first, %s repaired, against regsvr32" % (
            ARCH[first], ARCH[second]))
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


def held_client(prefix, bits, text):
    """A VBScript client that holds the object (so the DLL is loaded) until released."""
    ready = os.path.join(prefix.prefix, "held-client.ready")
    released = os.path.join(prefix.prefix, "held-client.release")
    for name in (ready, released):
        if os.path.exists(name):
            os.remove(name)
    cscript = r"C:\windows\syswow64\cscript.exe" if bits == 32 else r"C:\windows\system32\cscript.exe"
    script = os.path.join(HERE, "held_client.vbs")
    loader = ["--wine64"] if bits == 64 else []
    process = subprocess.Popen([prefix.wine_run, *loader, prefix.prefix, cscript, "//nologo", windows_path(script),
                                windows_path(ready), windows_path(released), text], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    # Waits until the client has the object, or has ended without it.
    while not os.path.exists(ready) and process.poll() is None:
        try:
            process.wait(0.2)
        except subprocess.TimeoutExpired:
            pass
    process.released = released
    return process


def release(process):
    open(process.released, "w").close()
    output, _ = process.communicate(timeout=300)
    return process.returncode, output.decode("latin-1").replace("\r", "")


def command_upgrade(args):
    prefix = Prefix(args.wine_run, args.wine_stop, args.prefix)
    bits = args.bits
    vectors = run_clients.client_vectors(args.vectors)
    reference = regsvr32_reference(prefix, bits, args.dll)
    # The earlier release's package said 1.0.0.1, which Windows Installer reads as 1.0.0.
    newer = VERSION
    msi_newer = build_msi(args, bits, args.dll, args.exe, newer, os.path.join(args.work, "upgrade-%s.msi" % newer))
    msi_older = as_version(msi_newer, bits, "1.0.0.1", os.path.join(args.work, "upgrade-1.0.0.1.msi"))
    status, output = prefix.msiexec("/i", windows_path(msi_older))
    check(status == 0, "msiexec /i 1.0.0.1 gave %d: %s" % (status, output))
    check(installed_products(prefix, bits) == ["1.0.0.1"], "before the upgrade: %s" % installed_products(prefix, bits))
    set_key(prefix, bits)

    text, cipher = vectors[0]
    client = held_client(prefix, bits, text)
    status, output = prefix.msiexec("/i", windows_path(msi_newer))
    upgrade_status = status
    check(status in (0, REBOOT_REQUIRED), "the upgrade to %s with the DLL in use gave %d: %s" % (newer, status, output))
    status, output = release(client)
    check(status == 0 and "BEFORE %s\nAFTER %s\n" % (cipher, cipher) in output,
          "the client that held the DLL through the upgrade (%d): %s" % (status, output))
    if upgrade_status == REBOOT_REQUIRED:
        # The file in use is replaced at the next start of the system.
        prefix.run("wineboot", "-r")
    check(installed_products(prefix, bits) == [newer], "after the upgrade: products %s" % installed_products(prefix, bits))
    check_files(prefix, bits, *packed(msi_newer))
    compare(prefix.snapshot(), reference, "upgraded, against regsvr32")
    check_working(prefix, bits, vectors, "upgraded to " + newer)

    # A package of a higher version is installed: the lower one is refused, with its message.
    higher = build_msi(args, bits, args.dll, args.exe, "1.1.1", os.path.join(args.work, "upgrade-1.1.1.msi"))
    for msi, version in ((higher, "1.1.1"), (msi_newer, newer)):
        if msi == higher:
            status, output = prefix.msiexec("/i", windows_path(msi))
            check(status == 0 and installed_products(prefix, bits) == ["1.1.1"], "the upgrade to 1.1.1 gave %d" % status)
        else:
            status, output = prefix.msiexec("/i", windows_path(msi))
            check(status == INSTALL_FAILURE, "the downgrade to %s gave %d, expected %d" % (version, status, INSTALL_FAILURE))
    check(installed_products(prefix, bits) == ["1.1.1"], "after the downgrade: products %s" % installed_products(prefix, bits))
    check_working(prefix, bits, vectors, "after the refused downgrade")

    # The same version again: the same package (nothing changes), then one rebuilt from a
    # later commit (another product code), which replaces the installed product.
    rebuilt = build_msi(args, bits, args.dll, args.exe, "1.1.1", os.path.join(args.work, "rebuilt-1.1.1.msi"),
                        epoch=EPOCH + 86400)
    for msi, what in ((higher, "the same package"), (rebuilt, "a rebuilt package")):
        status, output = prefix.msiexec("/i", windows_path(msi))
        check(status == 0, "%s of the installed version gave %d: %s" % (what, status, output))
        check(installed_products(prefix, bits) == ["1.1.1"], "%s: products %s" % (what, installed_products(prefix, bits)))
        check_files(prefix, bits, *packed(msi))
        compare(prefix.snapshot(), reference, "%s of the installed version, against regsvr32" % what)
        check_working(prefix, bits, vectors, what + " of the installed version")

    # The documented repair restores the registration and a deleted file.
    os.remove(prefix.unix(FOLDERS[bits] + "\\Velmora.DLL"))
    for view in ("32", "64"):
        for key in OUR_KEYS:
            if prefix.query(key, view) is not None:
                prefix.run("reg", "delete", "HKCR\\" + key, "/f", "/reg:" + view)
    compare(prefix.snapshot(), {"32": [], "64": []}, "the registration deleted")
    status, output = prefix.msiexec("/i", windows_path(rebuilt), "REINSTALL=ALL", "REINSTALLMODE=amus")
    check(status == 0, "the repair gave %d: %s" % (status, output))
    check_files(prefix, bits, *packed(rebuilt))
    compare(prefix.snapshot(), reference, "repaired, against regsvr32")
    check_working(prefix, bits, vectors, "repaired")

    status, output = prefix.msiexec("/x", windows_path(rebuilt))
    check(status == 0, "msiexec /x gave %d: %s" % (status, output))
    check_gone(prefix, bits)
    check(installed_products(prefix, bits) == [], "after removal: products %s" % installed_products(prefix, bits))
    compare(prefix.snapshot(), {"32": [], "64": []}, "after msiexec /x")
    check_settings_stay(prefix)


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
