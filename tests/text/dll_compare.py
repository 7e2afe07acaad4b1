#!/usr/bin/env python3
"""The velmora command against the component, in one ANSI code page, under Wine.

    dll_compare.py --codepage CP --locale NAME --work DIR --prefix PREFIX
                   --cases DLL_CASES.exe --dll VELMORA.DLL --velmora VELMORA.exe [--count N] [--seed S]

Makes the Unix locale NAME (whose Wine ANSI code page is CP) in DIR, sets a random key as
the machine's CipherKey setting in PREFIX (velmora.exe key set), runs DLL_CASES.exe
(dll_cases.cpp: Velmora.DLL's Encrypt and Decrypt) there for random texts and for
ciphertexts with junk inserted, and runs velmora.exe in the same prefix on the same input: its
ciphertexts must equal the component's, with the code page given and by default (the
machine's), its decryption must give the texts back, and it must read each junk ciphertext
as the component did. Prints the table of differences, which must be empty.
"""
import argparse
import os
import secrets
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPTS = HERE.parent.parent / "scripts"
SHOWN = 20


def main():
    parser = argparse.ArgumentParser()
    for name in ("--codepage", "--locale", "--work", "--prefix", "--cases", "--dll", "--velmora"):
        parser.add_argument(name, required=True)
    parser.add_argument("--count", type=int, default=150)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else secrets.randbelow(2**31)
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    locales = work / "locales"
    language, charset = args.locale.split(".")
    if not (locales / args.locale / "LC_CTYPE").exists():
        locales.mkdir(exist_ok=True)
        subprocess.run(["localedef", "-i", language, "-f", charset, str(locales / args.locale)], check=False,
                       capture_output=True)
    env = dict(os.environ, LOCPATH=str(locales), LANG=args.locale, LC_ALL=args.locale)
    wine_run = [str(SCRIPTS / "wine-run.sh"), args.prefix]

    def velmora(*command, data=b""):
        done = subprocess.run([*wine_run, args.velmora, *command], input=data, capture_output=True, env=env,
                              timeout=600)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")

    differences = []
    try:
        key = "".join(chr(65 + b % 26) for b in os.urandom(16)).encode()
        status, _, err = velmora("key", "set", data=key)
        if status != 0:
            raise SystemExit(f"velmora.exe key set failed: {err}")
        cases_file = work / f"cases-{args.codepage}.txt"
        done = subprocess.run([*wine_run, args.cases, "Z:" + str(Path(args.dll).resolve()), str(args.count), str(seed),
                               "Z:" + str(cases_file)],
                              capture_output=True, env=env, timeout=600)
        if done.returncode != 0:
            raise SystemExit(f"the component's program failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        texts, ciphers, junk, junk_results = [], [], [], []
        for line in cases_file.read_bytes().decode("utf-8").split("\n"):
            if not line:
                continue
            kind, codepage, first, second = line.split("\t")
            if codepage != args.codepage:
                raise SystemExit(f"the component ran in code page {codepage}, not {args.codepage}")
            if kind == "T":
                texts.append(first)
                ciphers.append(second)
            else:
                junk.append(bytes.fromhex(first).decode("utf-8"))
                junk_results.append(bytes.fromhex(second).decode("utf-8"))

        # Encrypt: with the code page given, and by default (the machine's ANSI code page).
        source = "".join(t + "\n" for t in texts).encode("utf-8")
        for options in (["--codepage", args.codepage], []):
            status, out, err = velmora(*options, "--lines", "encrypt", data=source)
            made = out.decode("ascii", "replace").split("\n")[:-1]
            if status != 0 or len(made) != len(texts):
                differences.append(f"encrypt {' '.join(options) or '(default code page)'}: status {status}, {err.strip()}")
                continue
            for text, theirs, ours in zip(texts, ciphers, made):
                if theirs != ours:
                    differences.append(f"encrypt {text!r}: component {theirs}, command {ours}")
        # Decrypt what the component made, and the junk ciphertexts.
        for name, inputs, expected in (("decrypt", ciphers, texts), ("decrypt junk", junk, junk_results)):
            results = decrypt_all(velmora, args.codepage, inputs)
            for cipher, want, got in zip(inputs, expected, results):
                if want != got:
                    differences.append(f"{name} {cipher!r}: component {want!r}, command {got!r}")
    finally:
        subprocess.run([str(SCRIPTS / "wine-stop.sh"), args.prefix], timeout=120)
    print(f"code page {args.codepage} ({args.locale}), seed {seed}: {len(texts)} texts, {len(junk)} junk ciphertexts, "
          f"{len(differences)} differences")
    for row in differences[:SHOWN]:
        print("  " + row)
    if len(differences) > SHOWN:
        print(f"  ... and {len(differences) - SHOWN} more")
    return 1 if differences or not texts else 0


def decrypt_all(velmora, codepage, inputs):
    """velmora.exe --lines decrypt on every input; a result with a line break, which --lines
    refuses, is decrypted on its own. Returns the texts (None where the command failed)."""
    results = []
    while len(results) < len(inputs):
        rest = inputs[len(results):]
        status, out, err = velmora("--codepage", codepage, "--lines", "decrypt",
                                   data="".join(c + "\n" for c in rest).encode("utf-8"))
        lines = out.decode("utf-8", "replace").split("\n")[:-1]
        results += lines
        if status == 0:
            break
        if "line break" not in err or len(results) >= len(inputs):
            results.append(None)
            continue
        status, out, _ = velmora("--codepage", codepage, "decrypt", data=inputs[len(results)].encode("utf-8"))
        results.append(out.decode("utf-8", "replace") if status == 0 else None)
    return results


if __name__ == "__main__":
    sys.exit(main())
