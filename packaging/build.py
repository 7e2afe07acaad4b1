#!/usr/bin/env python3
"""Makes Velmora's deliverables from built binaries, reproducibly:

  build.py msi --bits 32|64 --dll DLL --exe EXE --version A.B.C.D --epoch SECONDS --out FILE.msi
      one installer package (wixl), its registry rows generated from the registration script;
  build.py all --x86 DIR --x64 DIR --version A.B.C.D --epoch SECONDS --out DIR
      Velmora-VERSION-x86.msi, Velmora-VERSION-x64.msi, Velmora-VERSION-windows.zip (x86/ and
      x64/, each with Velmora.DLL, velmora.exe and Ostra.Velmora.manifest) and SHA256SUMS;
      DIR holds the build's server/Velmora.DLL and cli/velmora.exe.

Nothing in the output depends on the time of the run: the package codes are derived from the
version, the bitness and the content, the packages' dates and the archive's are the epoch
(the commit's time). Signing (Authenticode, osslsigncode) happens when VELMORA_SIGN_CERT and
VELMORA_SIGN_KEY name a PEM certificate and key: the DLLs and programs before they are
packed, then the packages; VELMORA_SIGN_TIMESTAMP_URL adds a time stamp (and makes the
signature depend on the time stamp server's answer).
"""
import argparse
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
    url = os.environ.get("VELMORA_SIGN_TIMESTAMP_URL")
    if url:
        command += ["-ts", url]
    else:
        # The signing time is the commit's, so that a signed build is reproducible too.
        command += ["-time", str(epoch)]
    run(*command)
    os.replace(signed, path)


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


def build_msi(bits, dll, exe, version, epoch, out, sign_binaries=True):
    """One package; with sign_binaries (and a certificate given) the DLL and the program are
    signed as they go in."""
    work = tempfile.mkdtemp(prefix="velmora-msi-")
    try:
        for source, name in ((dll, MODULE), (exe, COMMAND)):
            shutil.copyfile(source, os.path.join(work, name))
            if sign_binaries:
                sign(os.path.join(work, name), epoch, "Velmora")
            # The cabinet records each file's date: the epoch's.
            os.utime(os.path.join(work, name), (epoch, epoch))
        run(sys.executable, os.path.join(HERE, "generate.py"), "wix", "--rgs", RGS, "--idl", IDL,
            "--bits", str(bits), "--out", os.path.join(work, "Registry.wxi"))
        shutil.copyfile(os.path.join(HERE, "Velmora.wxs"), os.path.join(work, "Velmora.wxs"))
        product = uuid.uuid5(CODES, "product %s %d" % (version, bits))
        package = uuid.uuid5(CODES, "package %s %d %s" % (
            version, bits, digest(*(os.path.join(work, n) for n in (MODULE, COMMAND, "Registry.wxi", "Velmora.wxs")))))
        env = dict(os.environ, G_DEBUG="fatal-warnings")
        run("wixl", "-a", ARCH[bits], "-o", "package.msi",
            "-D", "Version=" + version, "-D", "Bits=%d" % bits,
            "-D", "ProductCode={%s}" % str(product).upper(), "-D", "PackageCode={%s}" % str(package).upper(),
            "-D", "UpgradeCode=" + UPGRADE_CODES[bits], "-D", "Registry=Registry.wxi",
            "-D", "DllSource=" + MODULE, "-D", "ExeSource=" + COMMAND, "Velmora.wxs", cwd=work, env=env)
        msi = os.path.join(work, "package.msi")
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
    build_msi(args.bits, args.dll, args.exe, args.version, args.epoch, args.out)


def command_all(args):
    os.makedirs(args.out, exist_ok=True)
    written = []
    members = []
    work = tempfile.mkdtemp(prefix="velmora-package-")
    try:
        for bits, folder in ((32, args.x86), (64, args.x64)):
            arch = ARCH[bits]
            staged = os.path.join(work, arch)
            os.makedirs(staged)
            for source, name in ((os.path.join(folder, "server", MODULE), MODULE),
                                 (os.path.join(folder, "cli", COMMAND), COMMAND)):
                shutil.copyfile(source, os.path.join(staged, name))
                sign(os.path.join(staged, name), args.epoch, "Velmora")
            run(sys.executable, os.path.join(HERE, "generate.py"), "manifest", "--rgs", RGS, "--idl", IDL,
                "--bits", str(bits), "--version", args.version, "--out", os.path.join(staged, MANIFEST))
            name = "Velmora-%s-%s.msi" % (args.version, arch)
            build_msi(bits, os.path.join(staged, MODULE), os.path.join(staged, COMMAND), args.version, args.epoch,
                      os.path.join(args.out, name), sign_binaries=False)
            written.append(name)
            for member in (MODULE, COMMAND, MANIFEST):
                members.append(("%s/%s" % (arch, member), open(os.path.join(staged, member), "rb").read()))
        name = "Velmora-%s-windows.zip" % args.version
        write_zip(os.path.join(args.out, name), members, args.epoch)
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
