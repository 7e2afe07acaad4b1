#!/usr/bin/env python3
"""Compares the command's code-page layer with the platform's conversions, entry by entry.

    compare_dumps.py WORK --platform PROGRAM ARGS... --layer PROGRAM ARGS... [--stop PROGRAM ARGS...]

Runs the platform's dump and the layer's dump (DumpCases.h describes both), each writing its
files into a folder of its own under WORK; "{folder}" in the arguments stands for that folder
as a Linux path, "{windows-folder}" for it as a Windows program under Wine names it. --stop
runs after the dumps, whatever happened (to stop a Wine prefix's server). For every code page
and both directions it prints the table of differences, which must be empty: the exit
status is 0 only when every file of the layer equals the platform's.
"""
import shutil
import subprocess
import sys
from pathlib import Path

CODE_PAGES = (874, 932, 936, 949, 950, *range(1250, 1259), 65001)
SHOWN = 25  # differences shown per file


def split_commands(argv):
    commands, current = {}, None
    for arg in argv:
        if arg in ("--platform", "--layer", "--stop"):
            current = arg[2:]
            commands[current] = []
        elif current is None:
            raise SystemExit(__doc__)
        else:
            commands[current].append(arg)
    if "platform" not in commands or "layer" not in commands:
        raise SystemExit(__doc__)
    return commands


def run_dump(name, command, folder: Path):
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    args = [a.replace("{folder}", str(folder)).replace("{windows-folder}", "Z:" + str(folder)) for a in command]
    done = subprocess.run(args, capture_output=True, text=True, timeout=1200)
    if done.returncode != 0:
        raise SystemExit(f"the {name} dump failed ({done.returncode}): {done.stdout}{done.stderr}")


def code_points():
    for c in range(0x110000):
        if not 0xD800 <= c <= 0xDFFF:
            yield c


def to_bytes_records(data: bytes):
    at = 0
    for c in code_points():
        head = data[at]
        size = head & 0x7F
        yield c, bool(head & 0x80), data[at + 1:at + 1 + size]
        at += 1 + size
    if at != len(data):
        raise ValueError("the file is longer than its records")


def sample_sequences(codepage):
    """The sequences of DumpCases.h, in the same order."""
    sample = (0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4,
              0xF5, 0xFF)
    for a in range(256):
        yield bytes([a])
    for a in range(256):
        for b in range(256):
            yield bytes([a, b])
    for a in range(256):
        for b in sample:
            for c in sample:
                yield bytes([a, b, c])
    if codepage != 65001:
        return
    for a in range(0xE0, 0xF0):
        for b in range(0x80, 0xC0):
            for c in range(0x80, 0xC0):
                yield bytes([a, b, c])
    for a in range(0xF0, 0xF8):
        for b in range(0x80, 0xC0):
            for c in range(0x80, 0xC0):
                for d in (0x80, 0xBF, 0x41):
                    yield bytes([a, b, c, d])
    for a in range(0xC0, 0x100):
        for b in sample:
            for c in sample:
                for d in sample:
                    yield bytes([a, b, c, d])


def to_text_records(data: bytes, codepage):
    at = 0
    for sequence in sample_sequences(codepage):
        count = data[at]
        units = data[at + 1:at + 1 + 2 * count]
        yield sequence, [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)]
        at += 1 + 2 * count
    if at != len(data):
        raise ValueError("the file is longer than its records")


def describe_bytes(exact, data):
    return ("exact " if exact else "inexact ") + (data.hex(" ").upper() or "(none)")


def differences(kind, codepage, platform: bytes, layer: bytes):
    """The rows of the table of differences of one file."""
    rows = []
    if kind == "to-bytes":
        for (c, p_exact, p_bytes), (_, l_exact, l_bytes) in zip(to_bytes_records(platform), to_bytes_records(layer)):
            if (p_exact, p_bytes) != (l_exact, l_bytes):
                rows.append(f"U+{c:04X}: platform {describe_bytes(p_exact, p_bytes)}, "
                            f"layer {describe_bytes(l_exact, l_bytes)}")
    else:
        for (seq, p_units), (_, l_units) in zip(to_text_records(platform, codepage), to_text_records(layer, codepage)):
            if p_units != l_units:
                rows.append(f"{seq.hex(' ').upper()}: platform {' '.join(f'{u:04X}' for u in p_units)}, "
                            f"layer {' '.join(f'{u:04X}' for u in l_units)}")
    return rows


def main(argv):
    work = Path(argv[1]).resolve()
    commands = split_commands(argv[2:])
    try:
        run_dump("platform", commands["platform"], work / "platform")
        run_dump("layer", commands["layer"], work / "layer")
    finally:
        if "stop" in commands:
            subprocess.run(commands["stop"], timeout=120)
    failed = 0
    compared = 0
    for codepage in CODE_PAGES:
        for kind in ("to-bytes", "to-text"):
            name = f"{kind}-{codepage}.bin"
            platform = (work / "platform" / name).read_bytes()
            compared += 1
            try:
                layer = (work / "layer" / name).read_bytes()
            except OSError as error:
                print(f"code page {codepage}, {kind}: the layer wrote no file ({error})")
                failed += 1
                continue
            if platform == layer:
                print(f"code page {codepage}, {kind}: equal ({len(platform)} bytes of records)")
                continue
            failed += 1
            try:
                rows = differences(kind, codepage, platform, layer)
            except (IndexError, ValueError) as error:
                print(f"code page {codepage}, {kind}: the layer's file is not one of records ({error})")
                continue
            print(f"code page {codepage}, {kind}: {len(rows)} differences")
            for row in rows[:SHOWN]:
                print("  " + row)
            if len(rows) > SHOWN:
                print(f"  ... and {len(rows) - SHOWN} more")
    print(f"{compared - failed} passed, {failed} failed")
    return 1 if failed or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
