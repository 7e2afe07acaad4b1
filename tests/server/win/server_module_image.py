#!/usr/bin/env python3
"""Checks the image of Velmora.DLL: its export table (four names, ordinals 1 to 4), that it
imports only system DLLs, and its resources: all in language 0x0412, the registration
script byte for byte, the type library, string 100 and every value of the version block.

usage: server_module_image.py --objdump OBJDUMP --wrestool WRESTOOL --script RGS DLL
"""
import argparse
import re
import struct
import subprocess
import sys

LANGUAGE = 0x0412
EXPORTS = {1: "DllCanUnloadNow", 2: "DllGetClassObject", 3: "DllRegisterServer", 4: "DllUnregisterServer"}
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll", "crypt32.dll",
               "msvcrt.dll", "ntdll.dll", "shlwapi.dll", "rpcrt4.dll"}
# (type, name) of every resource, as wrestool lists them.
RESOURCES = {("'REGISTRY'", "102"), ("'TYPELIB'", "1"), ("6", "7"), ("16", "1")}
FIXED_VERSION = {"file version": (1, 0, 0, 1), "product version": (1, 0, 0, 1), "flag mask": 0x3F,
                 "flags": 0, "operating system": 4, "file type": 2, "subtype": 0}
STRING_TABLE = "040904B0"
VERSION_STRINGS = [("CompanyName", ""), ("FileDescription", "Velmora Module"), ("FileVersion", "1, 0, 0, 1"),
                   ("InternalName", "Velmora"), ("OriginalFilename", "Velmora.DLL"),
                   ("ProductName", "Velmora Module"), ("ProductVersion", "1, 0, 0, 1"), ("OLESelfRegister", "")]
TRANSLATION = [(0x0409, 1200)]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True).stdout


def check_exports_and_imports(objdump, dll):
    text = run(objdump, "-p", dll).decode()
    base = int(re.search(r"Ordinal Base\s+(\d+)", text).group(1))
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    exports = {}
    for line in table.splitlines()[1:]:
        match = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s*$", line)
        if not match:
            break
        exports[int(match.group(1)) + base] = match.group(2)
    check(exports == EXPORTS, f"exports {exports}, expected {EXPORTS}")
    check(f"Export Address Table -- Ordinal Base {base}" in text and base == 1, f"ordinal base {base}")
    imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", text)}
    check(imports and imports <= SYSTEM_DLLS, f"imports beyond the system DLLs: {sorted(imports - SYSTEM_DLLS)}")


def extract(wrestool, dll, rtype, name):
    return run(wrestool, "-x", "--raw", f"--type={rtype}", f"--name={name}", f"--language={LANGUAGE}", dll)


def check_resource_list(wrestool, dll):
    found = set()
    for line in run(wrestool, "-l", dll).decode().splitlines():
        match = re.match(r"--type=(\S+) --name=(\S+) --language=(\d+)", line)
        check(match is not None, f"unreadable resource line {line!r}")
        if match:
            found.add((match.group(1), match.group(2)))
            check(int(match.group(3)) == LANGUAGE, f"resource {line!r} not in language 0x{LANGUAGE:04X}")
    check(found == RESOURCES, f"resources {sorted(found)}, expected {sorted(RESOURCES)}")


def check_script(wrestool, dll, script_path):
    script = open(script_path, "rb").read()
    embedded = extract(wrestool, dll, "REGISTRY", 102)
    check(embedded == script, "REGISTRY 102 differs from the registration script file")
    check(b"\0" not in embedded, "the registration script carries a NUL")
    check(embedded.endswith(b"}\r\n") and embedded.count(b"\n") == embedded.count(b"\r\n"),
          "the registration script's lines do not all end with CR LF")
    check(b"\n\t" in embedded and b"    " not in embedded, "the registration script is not indented with tabs")


# The type descriptions as stored, in order: (type kind, type flags). Coclass, creatable;
# dispatch interface, dual, OLE Automation and dispatchable.
TYPE_DESCRIPTIONS = [(5, 0x2), (4, 0x1140)]


def check_type_library(wrestool, dll):
    """The compiled ("MSFT") library: a header of 21 words (one more with a help DLL),
    the offsets of the type descriptions, then the segment directory, whose first segment
    holds the descriptions: kind in the low bits of word 0, type flags in word 12."""
    data = extract(wrestool, dll, "TYPELIB", 1)
    check(data[:4] == b"MSFT", "TYPELIB 1 is not a compiled type library")
    if data[:4] != b"MSFT":
        return
    header = struct.unpack_from("<21i", data, 0)
    count, var_flags = header[8], header[5]
    offsets_at = 84 + (4 if var_flags & 0x100 else 0)
    offsets = struct.unpack_from(f"<{count}i", data, offsets_at)
    (segment,) = struct.unpack_from("<i", data, offsets_at + 4 * count)
    stored = []
    for offset in offsets:
        words = struct.unpack_from("<13i", data, segment + offset)
        stored.append((words[0] & 0xF, words[12]))
    check(stored == TYPE_DESCRIPTIONS, f"type descriptions {stored}, expected {TYPE_DESCRIPTIONS}")


def check_string_table(wrestool, dll):
    block = extract(wrestool, dll, 6, 100 // 16 + 1)
    if len(block) < 32:
        check(False, "no string table block 7")
        return
    strings, offset = [], 0
    for _ in range(16):
        (length,) = struct.unpack_from("<H", block, offset)
        strings.append(block[offset + 2:offset + 2 + 2 * length].decode("utf-16-le"))
        offset += 2 + 2 * length
    check(strings[100 % 16] == "Velmora", f"string 100 is {strings[100 % 16]!r}")
    check(all(s == "" for i, s in enumerate(strings) if i != 100 % 16), "other strings in block 7")


def read_block(data, offset):
    """One version block: (key, value bytes, value length, type, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_start:value_start + value_size]
    children, child = [], (value_start + value_size + 3) & ~3
    while child < end:
        block = read_block(data, child)
        children.append(block)
        child = (block[5] + 3) & ~3
    return key, value, value_length, kind, children, end


def check_version(wrestool, dll):
    data = extract(wrestool, dll, 16, 1)
    if len(data) < 92:
        check(False, "no version block")
        return
    key, value, _, _, children, _ = read_block(data, 0)
    check(key == "VS_VERSION_INFO", f"version block key {key!r}")
    fields = struct.unpack("<13I", value)
    check(fields[0] == 0xFEEF04BD, "no fixed version information")
    fixed = {"file version": (fields[2] >> 16, fields[2] & 0xFFFF, fields[3] >> 16, fields[3] & 0xFFFF),
             "product version": (fields[4] >> 16, fields[4] & 0xFFFF, fields[5] >> 16, fields[5] & 0xFFFF),
             "flag mask": fields[6], "flags": fields[7], "operating system": fields[8], "file type": fields[9],
             "subtype": fields[10]}
    check(fixed == FIXED_VERSION, f"fixed version part {fixed}")
    by_key = {child[0]: child for child in children}
    tables = by_key["StringFileInfo"][4] if "StringFileInfo" in by_key else []
    check([t[0] for t in tables] == [STRING_TABLE], f"string tables {[t[0] for t in tables]}")
    for table in tables:
        strings = [(s[0], s[1].decode("utf-16-le").rstrip("\0")) for s in table[4]]
        check(strings == VERSION_STRINGS, f"version strings {strings}")
    variables = by_key["VarFileInfo"][4] if "VarFileInfo" in by_key else []
    translations = [struct.unpack_from("<HH", v[1], i) for v in variables if v[0] == "Translation"
                    for i in range(0, len(v[1]), 4)]
    check(translations == TRANSLATION, f"translations {translations}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--wrestool", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("dll")
    args = parser.parse_args()
    check_exports_and_imports(args.objdump, args.dll)
    check_resource_list(args.wrestool, args.dll)
    check_script(args.wrestool, args.dll, args.script)
    check_type_library(args.wrestool, args.dll)
    check_string_table(args.wrestool, args.dll)
    check_version(args.wrestool, args.dll)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("module image as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
