#!/usr/bin/env python3
"""Checks the packages of a build without installing them (no Wine):

  check_packages.py content ...       the tables read back (msiinfo): the registry rows against
                                      the registration script's writes and the type library's
                                      keys, the components' bitness, the folders, the files
  check_packages.py reproducible ...  the images carry no link time, the type library no date
                                      of the build; two packages made from
                                      the same files at different times are the same bytes
  check_packages.py signing ...       signed with a throwaway certificate made here: the
                                      package, the DLL and the program in it verify against
                                      it; an unsigned or altered file does not

Exit status 0 when every check holds; each failed check is printed.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "packaging"))
import pe_version  # noqa: E402

failures = []
LIBID = "{F965A78A-F6B4-4A16-91A1-958AAA303CB4}"
IID = "{9B83307F-0F92-409F-B5A9-4D0D1E6023CC}"
MARSHALER = "{00020424-0000-0000-C000-000000000046}"
# Windows Installer's component attribute of a 64-bit component.
COMPONENT_64BIT = 256
MACHINES = {32: 0x014C, 64: 0x8664}
EPOCH = 1767225600


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message)
    return condition


def run(*command, env=None):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)


def build_msi(args, out, version="1.1.0", env=None, dll=None, exe=None, extra=()):
    result = run(sys.executable, args.build_py, "msi", "--bits", str(args.bits), "--dll", dll or args.dll,
                 "--exe", exe or args.exe, "--version", version, "--epoch", str(EPOCH), "--out", out, *extra, env=env)
    check(result.returncode == 0, "build.py msi failed: %s" % result.stdout.decode(errors="replace"))
    return out


def table(msi, name):
    """The rows of a table as dicts, read back by msiinfo."""
    result = run("msiinfo", "export", msi, name)
    if not check(result.returncode == 0, "cannot read the table %s" % name):
        return []
    lines = result.stdout.decode("utf-8").replace("\r", "").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def expected_registry(writes_file, bits):
    """(key, name, value) of every row the package must have: the script's writes (an empty
    key as name "*"), then what RegisterTypeLib writes, the interface's keys (in both views
    for the x64 package, in the 32-bit view for the x86 one)."""
    rows, keys_with_values = [], set()
    lines = [line.rstrip("\r\n") for line in open(writes_file, encoding="ascii") if not line.startswith("#")]
    for line in lines:
        if line.startswith("set "):
            keys_with_values.add(line[4:].split("\\[", 1)[0])
    for line in lines:
        if line.startswith("create ") and line != "create CLSID" and line[7:] not in keys_with_values:
            rows.append((line[7:], "*", ""))
        elif line.startswith("set "):
            key, rest = line[4:].split("\\[", 1)
            name, value = rest.split("]=", 1)
            rows.append((key, "" if name == "@" else name, value.replace("%MODULE%", "[!VelmoraDll]")))
    library = "TypeLib\\%s\\1.0" % LIBID
    rows += [(library, "", "Velmora 1.0 Type Library"), (library + "\\0\\win%d" % bits, "", "[#VelmoraDll]"),
             (library + "\\FLAGS", "", "8"), (library + "\\HELPDIR", "", "[INSTALLDIR]")]
    interface = "Interface\\" + IID
    # The x64 package writes them in both views; the x86 package, which may hold no 64-bit
    # component, in its own view only.
    for _ in (("32-bit view", "64-bit view") if bits == 64 else ("32-bit view",)):
        rows += [(interface, "", "IVelmora"), (interface + "\\ProxyStubClsid", "", MARSHALER),
                 (interface + "\\ProxyStubClsid32", "", MARSHALER), (interface + "\\TypeLib", "", LIBID),
                 (interface + "\\TypeLib", "Version", "1.0")]
    return sorted(rows)


def pe_machine(path):
    data = open(path, "rb").read()
    if len(data) < 64 or data[:2] != b"MZ":
        return None
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    machine, _, stamp = struct.unpack_from("<HHI", data, offset + 4)
    return machine, stamp


def command_content(args):
    work = tempfile.mkdtemp(prefix="velmora-content-")
    try:
        symbols = os.path.join(work, "symbols")
        os.makedirs(symbols)
        msi = build_msi(args, os.path.join(work, "Velmora.msi"), extra=("--symbols", symbols))
        # A product version of four fields is refused (Windows Installer would ignore the fourth).
        for version in ("1.1.0.1", "1.1", "256.0.0"):
            result = run(sys.executable, args.build_py, "msi", "--bits", str(args.bits), "--dll", args.dll,
                         "--exe", args.exe, "--version", version, "--epoch", str(EPOCH),
                         "--out", os.path.join(work, "refused.msi"))
            check(result.returncode != 0 and not os.path.exists(os.path.join(work, "refused.msi")),
                  "build.py took the product version %s" % version)
        properties = dict((row["Property"], row["Value"]) for row in table(msi, "Property"))
        check(properties.get("ProductVersion") == args.product_version and properties.get("ARPNOMODIFY") == "1",
              "properties: %s" % properties)
        actions = dict((row["Action"], int(row["Sequence"])) for row in table(msi, "InstallExecuteSequence"))
        check(actions.get("RemoveExistingProducts", 9999) < actions.get("InstallInitialize", 0) and
              actions.get("CostFinalize", 9999) < actions.get("SetInstallLocation", 0) < actions.get("InstallValidate", 0),
              "the actions' places: %s" % actions)
        upgrades = sorted((row["VersionMin"], row["VersionMax"], row["Attributes"]) for row in table(msi, "Upgrade"))
        check(upgrades == [("", args.product_version, "513"), (args.product_version, "", "2")], "upgrades: %s" % upgrades)
        environment = [(row["Name"], row["Value"], row["Component_"]) for row in table(msi, "Environment")]
        check(environment == [("=-*PATH", "[~];[INSTALLDIR]", "CommandPath")], "environment: %s" % environment)
        features = dict((row["Feature"], (row["Feature_Parent"], row["Level"])) for row in table(msi, "Feature"))
        check(features == {"Velmora": ("", "1"), "CommandPath": ("Velmora", "1000")}, "features: %s" % features)
        # Each file's own version, as its version block says: the DLL's is kept as it was.
        versions = {row["FileName"]: row["Version"] for row in table(msi, "File")}
        module, command = pe_version.version_info(args.dll), pe_version.version_info(args.exe)
        check(module and module["file"] == module["product"] == args.module_version, "the DLL's version: %s" % module)
        check(module and module["strings"].get("FileVersion") == module["strings"].get("ProductVersion") == "1, 0, 0, 1",
              "the DLL's version strings: %s" % (module and module["strings"]))
        check(command and command["file"] == command["product"] == args.product_version + ".0" and
              command["strings"].get("ProductVersion") == args.product_version, "the command's version: %s" % command)
        check(versions == {"Velmora.DLL": args.module_version, "velmora.exe": args.product_version + ".0"},
              "the File table's versions: %s" % versions)
        components = {row["Component"]: row for row in table(msi, "Component")}
        registry = table(msi, "Registry")
        actual = sorted((row["Key"], row["Name"], row["Value"]) for row in registry)
        expected = expected_registry(args.writes, args.bits)
        check(actual == expected, "registry rows:\n  %s\nexpected:\n  %s" % (
            "\n  ".join(map(str, actual)), "\n  ".join(map(str, expected))))
        check(all(row["Root"] == "0" for row in registry), "a registry row outside HKEY_CLASSES_ROOT")
        # Every component is of the package's bitness but the x64 package's interface keys
        # for the 32-bit view; an x86 package holds no 64-bit component at all (ICE80).
        # The components both packages hold are 32-bit in both, so that each has one definition.
        both = ("RegistryInterface32", "RegistryShared")
        check(args.bits == 64 or "RegistryInterface64" not in components, "the x86 package has a 64-bit component")
        for name, row in components.items():
            is64 = bool(int(row["Attributes"]) & COMPONENT_64BIT)
            check(is64 == (args.bits == 64 and name not in both),
                  "component %s is %s-bit" % (name, "64" if is64 else "32"))
        class_rows = [row for row in registry if row["Key"].startswith("CLSID\\")]
        check(class_rows and all(row["Component_"] == "RegistryClass" for row in class_rows),
              "the class's rows are not all in RegistryClass")
        progid_rows = [row for row in registry if row["Key"].startswith("Ostra.Velmora")]
        check(len(progid_rows) == 5 and all(row["Component_"] == "RegistryShared" for row in progid_rows),
              "the ProgIDs' rows are not all in the shared component: %s" % progid_rows)
        directories = {row["Directory"]: row for row in table(msi, "Directory")}
        program_files = "ProgramFiles64Folder" if args.bits == 64 else "ProgramFilesFolder"
        chain = []
        folder = "INSTALLDIR"
        while folder in directories and folder != "TARGETDIR":
            chain.append((folder, directories[folder]["DefaultDir"]))
            folder = directories[folder]["Directory_Parent"]
        check(chain == [("INSTALLDIR", "Velmora"), ("OstraFolder", "Ostra"), (program_files, ".")],
              "folders: %s" % chain)
        files = {row["FileName"]: components.get(row["Component_"], {}).get("Directory_")
                 for row in table(msi, "File")}
        check(files == {"Velmora.DLL": "INSTALLDIR", "velmora.exe": "INSTALLDIR"}, "files: %s" % files)
        template = run("msiinfo", "suminfo", msi).stdout.decode()
        check(("Template: %s;1033" % ("x64" if args.bits == 64 else "Intel")) in template, "summary: %s" % template)
        # The files in the cabinet are the build's, and the DLL is an image of the build's machine.
        extracted = os.path.join(work, "extracted")
        os.makedirs(extracted)
        result = subprocess.run(["msiextract", "-C", extracted, msi], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(result.returncode == 0, "msiextract: %s" % result.stdout)
        found = {name: os.path.join(root, name) for root, _, names in os.walk(extracted) for name in names}
        objdump = ("i686" if args.bits == 32 else "x86_64") + "-w64-mingw32-objdump"
        for name, source in (("Velmora.DLL", args.dll), ("velmora.exe", args.exe)):
            if check(name in found, "%s is not in the package: %s" % (name, sorted(found))):
                # Stripped: no debugging sections, a link to its .debug file with its checksum.
                sections = run(objdump, "-h", found[name]).stdout.decode()
                check(".debug_" not in sections and ".gnu_debuglink" in sections, "%s is not stripped" % name)
                section = os.path.join(work, name + ".link")
                run(objdump.replace("objdump", "objcopy"), "--dump-section", ".gnu_debuglink=" + section, found[name],
                    os.path.join(work, name + ".unused"))
                raw = open(section, "rb").read() if os.path.isfile(section) else b""
                debug = os.path.join(symbols, name + ".debug")
                check(raw.split(b"\0")[0] == (name + ".debug").encode() and os.path.isfile(debug) and
                      struct.unpack("<I", raw[-4:])[0] == zlib.crc32(open(debug, "rb").read()),
                      "%s: the debug link %r does not name its .debug file" % (name, raw))
                check(".debug_info" in run(objdump, "-h", debug).stdout.decode(), "%s.debug has no debugging information" % name)
                check(pe_version.version_info(found[name]) == pe_version.version_info(source),
                      "%s in the package has another version block" % name)
                image = pe_machine(found[name])
                check(image is not None and image[0] == MACHINES[args.bits] and image[1] == 0,
                      "%s is not an image for %d bits without a link time: %s" % (name, args.bits, image))
    finally:
        shutil.rmtree(work)


def command_reproducible(args):
    for path in (args.dll, args.exe):
        image = pe_machine(path)
        check(image is not None and image[1] == 0, "%s: the image's link time is %s" % (path, image and image[1]))
    # The type library in the DLL records its creation date: the fixed one, not the build's.
    # The type library in the DLL records its creation date, as text and as a number (a
    # VT_UI4 value right after the text): the fixed one, not the build's.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    found = re.findall(rb"Created by WIDL version [^\0]*? at ([^\0]{24})([^\0]*?.{0,32})",
                       open(args.dll, "rb").read(), re.S)
    fixed = time.asctime(time.gmtime(epoch)).encode("ascii")
    check([date for date, _ in found] == [fixed], "the type library's creation dates %s, expected %s" % (
        [date for date, _ in found], fixed))
    check(found and b"\x13\x00" + struct.pack("<I", epoch) in found[0][1],
          "the type library's creation time is not the fixed one: %r" % (found and found[0][1]))
    work = tempfile.mkdtemp(prefix="velmora-reproducible-")
    try:
        first = build_msi(args, os.path.join(work, "first.msi"))
        # A second build, a second later and from copies with other dates, must not differ.
        copies = []
        for path in (args.dll, args.exe):
            copy = os.path.join(work, os.path.basename(path))
            shutil.copyfile(path, copy)
            copies.append(copy)
        time.sleep(1.1)
        second = build_msi(args, os.path.join(work, "second.msi"), dll=copies[0], exe=copies[1])
        check(os.path.isfile(first) and os.path.isfile(second) and
              open(first, "rb").read() == open(second, "rb").read(), "two builds of the package differ")
        # And a package of another version is another package (other codes), not the same.
        other = build_msi(args, os.path.join(work, "other.msi"), version="1.1.1")
        codes = [dict((row["Property"], row["Value"]) for row in table(path, "Property")).get("ProductCode")
                 for path in (first, other)]
        check(codes[0] and codes[1] and codes[0] != codes[1], "the product codes of two versions: %s" % codes)
    finally:
        shutil.rmtree(work)


def verify(path, cert):
    result = run("osslsigncode", "verify", "-CAfile", cert, "-in", path)
    return result.returncode == 0, result.stdout.decode(errors="replace")


def command_signing(args):
    work = tempfile.mkdtemp(prefix="velmora-signing-")
    try:
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        result = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                     "-days", "2", "-subj", "/CN=Velmora test signing", "-addext", "extendedKeyUsage=codeSigning")
        check(result.returncode == 0, "openssl: %s" % result.stdout)
        env = dict(os.environ, VELMORA_SIGN_CERT=cert, VELMORA_SIGN_KEY=key)
        env.pop("VELMORA_SIGN_TIMESTAMP_URL", None)
        signed = build_msi(args, os.path.join(work, "signed.msi"), env=env)
        unsigned = build_msi(args, os.path.join(work, "unsigned.msi"))
        ok, output = verify(signed, cert)
        check(ok, "the signed package does not verify:\n%s" % output)
        streams = run("msiinfo", "streams", signed).stdout.decode(errors="replace")
        check("\x05MsiDigitalSignatureEx" in streams and "\x05DigitalSignature" in streams,
              "the signed package has not both signature streams: %r" % streams)
        ok, output = verify(unsigned, cert)
        check(not ok, "an unsigned package verifies:\n%s" % output)
        extracted = os.path.join(work, "extracted")
        os.makedirs(extracted)
        run("msiextract", "-C", extracted, signed)
        found = {name: os.path.join(root, name) for root, _, names in os.walk(extracted) for name in names}
        for name in ("Velmora.DLL", "velmora.exe"):
            if check(name in found, "%s is not in the signed package" % name):
                ok, output = verify(found[name], cert)
                check(ok, "%s in the signed package does not verify:\n%s" % (name, output))
                check("Velmora test signing" in output, "%s: not signed by the test certificate" % name)
        # An altered signed DLL no longer verifies.
        if "Velmora.DLL" in found:
            data = bytearray(open(found["Velmora.DLL"], "rb").read())
            data[len(data) // 3] ^= 0xFF
            altered = os.path.join(work, "altered.dll")
            open(altered, "wb").write(bytes(data))
            ok, output = verify(altered, cert)
            check(not ok, "an altered DLL verifies:\n%s" % output)
        # Signing is reproducible too: the signing time is the epoch's.
        again = build_msi(args, os.path.join(work, "again.msi"), env=env)
        check(open(signed, "rb").read() == open(again, "rb").read(), "two signed builds differ")
    finally:
        shutil.rmtree(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["content", "reproducible", "signing"])
    parser.add_argument("--build-py", required=True)
    parser.add_argument("--bits", type=int, choices=[32, 64], required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--writes", help="content: the ordered registry writes of the registration script")
    parser.add_argument("--product-version", help="content: the product's version (project())")
    parser.add_argument("--module-version", help="content: the DLL's own version")
    args = parser.parse_args()
    {"content": command_content, "reproducible": command_reproducible, "signing": command_signing}[args.check](args)
    print("%d failed checks" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
