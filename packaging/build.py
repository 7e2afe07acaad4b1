#!/usr/bin/env python3
"""Makes Velmora's deliverables from built binaries, reproducibly:

  build.py msi --bits 32|64 --dll DLL --exe EXE --version A.B.C --epoch SECONDS --out FILE.msi
               [--symbols DIR] [--staged DIR]
      one installer package (wixl), its registry rows generated from the registration script;
  build.py all --x86 DIR --x64 DIR --version A.B.C --epoch SECONDS --out DIR
      Velmora-VERSION-x86.msi, Velmora-VERSION-x64.msi, Velmora-VERSION-windows.zip (x86/ and
      x64/, each with Velmora.DLL, velmora.exe and Ostra.Velmora.manifest),
      Velmora-VERSION-symbols.zip (x86/ and x64/: Velmora.DLL.debug, velmora.exe.debug) and
      SHA256SUMS; DIR holds the build's server/Velmora.DLL and cli/velmora.exe.

The version is the product's, major.minor.patch (Windows Installer compares three fields;
four are refused). The DLL and the command go in stripped, each linked to its .debug file
(.gnu_debuglink); the File table carries each file's own version, read from its version block.

Nothing in the output depends on the time of the run: the package codes are derived from the
version, the bitness and the content, the packages' dates and the archive's are the epoch
(the commit's time). Signing (Authenticode, osslsigncode) happens when VELMORA_SIGN_CERT and
VELMORA_SIGN_KEY name a PEM certificate and key: the DLLs and programs before they are
packed, then the packages; VELMORA_SIGN_TIMESTAMP_URL adds a time stamp (and makes the
signature depend on the time stamp server's answer).
"""
import argparse
import re
import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_version  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
RGS = os.path.join(SOURCE, "server", "Velmora.rgs")
IDL = os.path.join(SOURCE, "server", "Velmora.idl")
# One upgrade code per bitness: the two packages are separate products that live side by side.
UPGRADE_CODES = {32: "{7D1A3C52-6E0B-4F39-8B8E-2C51A7F4D001}", 64: "{7D1A3C52-6E0B-4F39-8B8E-2C51A7F4D002}"}
# The name space of the derived product and package codes.
CODES = uuid.UUID("{7D1A3C52-6E0B-4F39-8B8E-2C51A7F4D000}")
ARCH = {32: "x86", 64: "x64"}
MODULE = "Velmora.DLL"
COMMAND = "velmora.exe"
MANIFEST = "Ostra.Velmora.manifest"
# The binutils of each bitness: the binaries ship stripped, their debugging information in
# .debug files beside them in the symbols archive, linked by a .gnu_debuglink section.
BINUTILS = {32: "i686-w64-mingw32-", 64: "x86_64-w64-mingw32-"}
# Windows Installer compares the first three fields of a product version; the fourth is
# ignored, so a version of four fields would neither upgrade nor be refused as a downgrade.
VERSION_FORM = re.compile(r"^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,4})$")
# Windows Installer's own ranges: major and minor at most 255, build at most 65535.
VERSION_LIMITS = (255, 255, 65535)
# InstallExecuteSequence: where the actions that wixl cannot place go. The old product is
# removed right after InstallValidate, before any file of the new one is copied (so even a
# file of an equal version is replaced); the folder for Add/Remove Programs is known once
# the costs are final; the environment is written with the other system changes.
SEQUENCE = {"RemoveExistingProducts": 1401, "SetInstallLocation": 1001, "SayKeySettingKept": 1501,
            "RemoveEnvironmentStrings": 3300, "WriteEnvironmentStrings": 5200}
# Upgrade table attributes: migrate features, and the maximum version included, so that a
# rebuilt package of the installed version (another product code) replaces it.
UPGRADE_MIGRATE_FEATURES, UPGRADE_VERSION_MAX_INCLUSIVE = 1, 0x200
# Summary information properties that hold times: created and last saved.
PID_CREATE_DTM, PID_LASTSAVE_DTM = 12, 13
VT_FILETIME = 64


def run(*command, cwd=None, env=None):
    result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode(errors="replace"))
        raise SystemExit("build.py: %s failed (%d)" % (command[0], result.returncode))
    return result.stdout


def digest(*paths):
    h = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def signing():
    cert, key = os.environ.get("VELMORA_SIGN_CERT"), os.environ.get("VELMORA_SIGN_KEY")
    if bool(cert) != bool(key):
        raise SystemExit("build.py: set both VELMORA_SIGN_CERT and VELMORA_SIGN_KEY, or neither")
    return (cert, key) if cert else None


def sign(path, epoch, description):
    """Signs PATH in place with the certificate and key of the environment, if given."""
    keys = signing()
    if not keys:
        return
    signed = path + ".signed"
    command = ["osslsigncode", "sign", "-certs", keys[0], "-key", keys[1], "-h", "sha256",
               "-n", description, "-in", path, "-out", signed]
    if path.lower().endswith(".msi"):
        # MsiDigitalSignatureEx as well: the signature then also covers the streams' and
        # storages' metadata (their dates and class identifiers), as Windows Installer checks.
        command.append("-add-msi-dse")
    url = os.environ.get("VELMORA_SIGN_TIMESTAMP_URL")
    if url:
        command += ["-ts", url]
    else:
        # The signing time is the commit's, so that a signed build is reproducible too.
        command += ["-time", str(epoch)]
    run(*command)
    os.replace(signed, path)


def check_version(version):
    """The product version must be major.minor.patch within Windows Installer's ranges."""
    match = VERSION_FORM.match(version or "")
    if not match or any(int(field) > limit for field, limit in zip(match.groups(), VERSION_LIMITS)):
        raise SystemExit("build.py: the product version %r is not major.minor.patch (Windows Installer compares "
                         "three fields: at most 255.255.65535; a fourth is ignored and may not be given)" % version)


def pe_checksum(data, checksum_offset):
    """The PE image checksum: 16-bit words summed with carries folded, the field itself
    counted as 0, plus the file's length."""
    padded = data + b"\0" * (len(data) % 2)
    words = struct.unpack("<%dH" % (len(padded) // 2), padded)
    total = sum(words) - sum(struct.unpack_from("<HH", data, checksum_offset))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def clear_time_stamp(path):
    """objcopy writes the time of the run into a PE image's header: back to 0, as linked,
    and the header's checksum made again (when the image has one)."""
    data = bytearray(open(path, "rb").read())
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("build.py: %s is not a PE image" % path)
    struct.pack_into("<I", data, pe + 8, 0)
    checksum_offset = pe + 24 + 64
    if struct.unpack_from("<I", data, checksum_offset)[0]:
        struct.pack_into("<I", data, checksum_offset, pe_checksum(bytes(data), checksum_offset))
    with open(path, "wb") as f:
        f.write(data)


def strip_binary(bits, path, debug):
    """Moves the debugging information of the image PATH into the file DEBUG and links it
    from the stripped image (.gnu_debuglink: its name and checksum), reproducibly."""
    tools = BINUTILS[bits]
    run(tools + "objcopy", "--only-keep-debug", path, debug)
    clear_time_stamp(debug)
    os.utime(debug, (0, 0))
    stripped = path + ".stripped"
    run(tools + "objcopy", "--strip-debug", "--strip-unneeded", path, stripped)
    # The link names the .debug file without its folder.
    run(tools + "objcopy", "--add-gnu-debuglink=" + os.path.basename(debug), stripped, stripped + ".linked",
        cwd=os.path.dirname(os.path.abspath(debug)))
    os.replace(stripped + ".linked", path)
    os.remove(stripped)
    clear_time_stamp(path)


def msi_query(msi, *queries):
    for query in queries:
        run("msibuild", msi, "-q", query)


def complete_tables(msi, bits, version, versions):
    """What wixl cannot write: the files' versions, the actions' places, the same-version
    upgrade, and the PATH entry of the feature CommandPath."""
    queries = ["UPDATE `File` SET `Version` = '%s' WHERE `File` = '%s'" % (version, file_id)
               for file_id, version in sorted(versions.items())]
    # The attributes are part of the row's key: the row is written anew.
    queries += ["DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
                "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES "
                "('%s', '%s', %d, 'WIX_UPGRADE_DETECTED')"
                % (UPGRADE_CODES[bits], version, UPGRADE_MIGRATE_FEATURES | UPGRADE_VERSION_MAX_INCLUSIVE)]
    queries += ["CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL "
                "LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL "
                "PRIMARY KEY `Environment`)",
                # = set at installation, - removed with the component, * the system's variable;
                # [~]; appends to the value already there.
                "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES "
                "('CommandPathEntry', '=-*PATH', '[~];[INSTALLDIR]', 'CommandPath')",
                "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 1)",
                "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 1)"]
    queries += ["UPDATE `InstallExecuteSequence` SET `Sequence` = %d WHERE `Action` = '%s'" % (number, action)
                for action, number in sorted(SEQUENCE.items())]
    msi_query(msi, *queries)


def filetime(epoch):
    return struct.pack("<Q", (epoch + 11644473600) * 10000000)


def summary_times(msi):
    """The 8-byte values of the package's creation and saving times, as stored."""
    stream = run("msiinfo", "extract", msi, "\x05SummaryInformation")
    (section,) = struct.unpack_from("<I", stream, 44)
    _, count = struct.unpack_from("<II", stream, section)
    values = []
    for index in range(count):
        pid, offset = struct.unpack_from("<II", stream, section + 8 + 8 * index)
        kind = struct.unpack_from("<I", stream, section + offset)[0]
        if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM) and kind == VT_FILETIME:
            values.append(stream[section + offset + 4:section + offset + 12])
    return values, stream


def set_summary_times(msi, epoch):
    """wixl stamps the package with the time of the run: replace those times by the epoch.
    The stored values are found in the summary stream, then replaced in the file, where each
    must occur exactly as often as in the stream."""
    values, stream = summary_times(msi)
    if len(values) != 2:
        raise SystemExit("build.py: %s has %d time properties, expected 2" % (msi, len(values)))
    data = open(msi, "rb").read()
    for value in set(values):
        if data.count(value) != stream.count(value):
            raise SystemExit("build.py: cannot locate the time stamp of %s" % msi)
        data = data.replace(value, filetime(epoch))
    with open(msi, "wb") as f:
        f.write(data)


def stage(bits, dll, exe, work, symbols=None, sign_binaries=True, epoch=0):
    """Copies the DLL and the command into WORK, stripped (their .debug files into SYMBOLS,
    or WORK) and signed when asked; returns {file id: version} of their version blocks."""
    versions = {}
    for source, name, file_id in ((dll, MODULE, "VelmoraDll"), (exe, COMMAND, "VelmoraExe")):
        target = os.path.join(work, name)
        shutil.copyfile(source, target)
        info = pe_version.version_info(target)
        if not info:
            raise SystemExit("build.py: %s has no version block" % source)
        versions[file_id] = info["file"]
        strip_binary(bits, target, os.path.join(symbols or work, name + ".debug"))
        if sign_binaries:
            sign(target, epoch, "Velmora")
    return versions


def build_msi(bits, dll, exe, version, epoch, out, sign_binaries=True, symbols=None, staged=None):
    """One package; with sign_binaries (and a certificate given) the DLL and the program are
    signed as they go in (otherwise they are taken as they are: already staged). SYMBOLS
    receives the .debug files, STAGED the files as packed."""
    check_version(version)
    work = tempfile.mkdtemp(prefix="velmora-msi-")
    try:
        if sign_binaries:
            versions = stage(bits, dll, exe, work, symbols=symbols, epoch=epoch)
        else:
            versions = {}
            for source, name, file_id in ((dll, MODULE, "VelmoraDll"), (exe, COMMAND, "VelmoraExe")):
                shutil.copyfile(source, os.path.join(work, name))
                versions[file_id] = pe_version.version_info(source)["file"]
        for name in (MODULE, COMMAND):
            # The cabinet records each file's date: the epoch's.
            os.utime(os.path.join(work, name), (epoch, epoch))
            if staged:
                shutil.copyfile(os.path.join(work, name), os.path.join(staged, name))
        run(sys.executable, os.path.join(HERE, "generate.py"), "wix", "--rgs", RGS, "--idl", IDL,
            "--bits", str(bits), "--out", os.path.join(work, "Registry.wxi"))
        shutil.copyfile(os.path.join(HERE, "Velmora.wxs"), os.path.join(work, "Velmora.wxs"))
        content = digest(*(os.path.join(work, n) for n in (MODULE, COMMAND, "Registry.wxi", "Velmora.wxs")),
                         __file__)
        # The product code changes with the content and the commit's time: a rebuilt package
        # of one version is another product, which replaces the installed one like an upgrade
        # (never 1638, "another version of this product is already installed").
        product = uuid.uuid5(CODES, "product %s %d %s %d" % (version, bits, content, epoch))
        package = uuid.uuid5(CODES, "package %s %d %s %d" % (version, bits, content, epoch))
        env = dict(os.environ, G_DEBUG="fatal-warnings")
        run("wixl", "-a", ARCH[bits], "-o", "package.msi",
            "-D", "Version=" + version, "-D", "Bits=%d" % bits,
            "-D", "ProductCode={%s}" % str(product).upper(), "-D", "PackageCode={%s}" % str(package).upper(),
            "-D", "UpgradeCode=" + UPGRADE_CODES[bits], "-D", "Registry=Registry.wxi",
            "-D", "DllSource=" + MODULE, "-D", "ExeSource=" + COMMAND, "Velmora.wxs", cwd=work, env=env)
        msi = os.path.join(work, "package.msi")
        complete_tables(msi, bits, version, versions)
        # wixl draws the package code (the summary's revision number) at random: set ours.
        run("msibuild", msi, "-s", "Velmora %s (%s)" % (version, ARCH[bits]), "Ostra",
            ("Intel" if bits == 32 else "x64") + ";1033", "{%s}" % str(package).upper())
        set_summary_times(msi, epoch)
        sign(msi, epoch, "Velmora %s (%s)" % (version, ARCH[bits]))
        shutil.copyfile(msi, out)
    finally:
        shutil.rmtree(work)


def write_zip(path, members, epoch):
    """members: [(name in the archive, bytes)], written in that order with the epoch's date."""
    date = datetime.datetime.fromtimestamp(max(epoch, 315532800), datetime.timezone.utc).timetuple()[:6]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=date)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            info.create_system = 0
            archive.writestr(info, data)


def command_msi(args):
    build_msi(args.bits, args.dll, args.exe, args.version, args.epoch, args.out, symbols=args.symbols,
              staged=args.staged)


def command_all(args):
    check_version(args.version)
    os.makedirs(args.out, exist_ok=True)
    written = []
    members, symbols = [], []
    work = tempfile.mkdtemp(prefix="velmora-package-")
    try:
        for bits, folder in ((32, args.x86), (64, args.x64)):
            arch = ARCH[bits]
            staged = os.path.join(work, arch)
            debug = os.path.join(work, "symbols", arch)
            os.makedirs(staged)
            os.makedirs(debug)
            stage(bits, os.path.join(folder, "server", MODULE), os.path.join(folder, "cli", COMMAND), staged,
                  symbols=debug, epoch=args.epoch)
            # The registration-free assembly is the module's: its version is the DLL's own
            # (1.0.0.1), which the application manifests of existing clients name.
            module_version = pe_version.version_info(os.path.join(staged, MODULE))["file"]
            run(sys.executable, os.path.join(HERE, "generate.py"), "manifest", "--rgs", RGS, "--idl", IDL,
                "--bits", str(bits), "--version", module_version, "--out", os.path.join(staged, MANIFEST))
            name = "Velmora-%s-%s.msi" % (args.version, arch)
            build_msi(bits, os.path.join(staged, MODULE), os.path.join(staged, COMMAND), args.version, args.epoch,
                      os.path.join(args.out, name), sign_binaries=False)
            written.append(name)
            for member in (MODULE, COMMAND, MANIFEST):
                members.append(("%s/%s" % (arch, member), open(os.path.join(staged, member), "rb").read()))
            for member in (MODULE, COMMAND):
                symbols.append(("%s/%s.debug" % (arch, member),
                                open(os.path.join(debug, member + ".debug"), "rb").read()))
        for name, content in (("Velmora-%s-windows.zip" % args.version, members),
                              ("Velmora-%s-symbols.zip" % args.version, symbols)):
            write_zip(os.path.join(args.out, name), content, args.epoch)
            written.append(name)
    finally:
        shutil.rmtree(work)
    with open(os.path.join(args.out, "SHA256SUMS"), "w", newline="\n") as sums:
        for name in sorted(written):
            sums.write("%s  %s\n" % (digest(os.path.join(args.out, name)), name))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    one = sub.add_parser("msi")
    one.add_argument("--bits", type=int, choices=[32, 64], required=True)
    one.add_argument("--dll", required=True)
    one.add_argument("--exe", required=True)
    one.add_argument("--symbols", help="the folder that receives the .debug files (default: none kept)")
    one.add_argument("--staged", help="the folder that receives the files as packed (stripped, signed)")
    every = sub.add_parser("all")
    every.add_argument("--x86", required=True)
    every.add_argument("--x64", required=True)
    for p in (one, every):
        p.add_argument("--version", required=True)
        p.add_argument("--epoch", type=int, required=True)
        p.add_argument("--out", required=True)
    args = parser.parse_args()
    {"msi": command_msi, "all": command_all}[args.command](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
