#!/usr/bin/env python3
"""Prints the table of ratios (ours / theirs) from the results of scripts/bench.sh.

    report.py RESULTS_DIR [--markdown] [--no-goals]

RESULTS_DIR holds Google Benchmark JSON files (one per process; medians of the
repetitions), hyperfine JSON files (whole-process medians) and allocs.txt. Result names
are "case/implementation/argument". Every "ours" row is paired with each other
implementation of the same case and argument from the SAME file, so that a ratio never
mixes two processes (each OpenSSL setting is its own process); our rows are "ours" (the
path the process chose) and "ours-*" (the portable code), each paired with every other
implementation. For the COM rows the reference is the service edge, and the ratio is the
cost of the COM path over it. The few goals across two processes of one run are listed
in CROSS_GOALS.
"""
import glob
import json
import os
import sys

# (case, argument or None for all, our row, their implementation, highest ratio allowed,
# goal text). "ours" is the path the process chose (AES-NI and the vector Base64 where the
# processor has them); "ours-table", "ours-scalar" and "ours-portable" the portable code.
GOALS = [
    ("aes128.encipher", "4096", "ours", "openssl-aesni", 1.10, "<= 1.10x OpenSSL AES-NI"),
    ("aes128.decipher", "4096", "ours", "openssl-aesni", 1.10, "<= 1.10x OpenSSL AES-NI"),
    ("aes128.keysetup", "encdec", "ours", "openssl-aesni", 1.00, "<= 1.00x OpenSSL enc+dec setup"),
    ("aes128.encipher", "4096", "ours-table", "nettle-ttable", 1.00, "<= 1.00x Nettle T-table"),
    ("aes128.encipher", "4096", "ours-table", "openssl-vpaes", 1.15, "<= 1.15x OpenSSL vpaes"),
    ("aes128.decipher", "4096", "ours-table", "nettle-ttable", 1.00, "<= 1.00x Nettle T-table"),
    ("aes128.decipher", "4096", "ours-table", "openssl-vpaes", 1.15, "<= 1.15x OpenSSL vpaes"),
    ("aes128.keysetup", "encdec", "ours-table", "nettle-ttable", 1.00, "<= 1.00x Nettle enc+dec setup"),
    ("wide.encipher", None, "ours", "mcrypt", 1 / 1.5, ">= 1.5x faster than libmcrypt"),
    ("wide.decipher", None, "ours", "mcrypt", 1 / 1.5, ">= 1.5x faster than libmcrypt"),
    ("base64.encode", "4096", "ours", "openssl", 0.40, "<= 0.40x EVP_EncodeBlock"),
    ("base64.decode", "4096", "ours", "openssl", 0.50, "<= 0.50x EVP_DecodeBlock"),
    ("base64.decode-lines", "4096", "ours", "openssl", 0.70, "<= 0.70x EVP_DecodeUpdate"),
    ("base64.encode", "4096", "ours-scalar", "openssl", 1.00, "<= 1.00x EVP_EncodeBlock"),
    ("base64.decode", "4096", "ours-scalar", "openssl", 1.00, "<= 1.00x EVP_DecodeBlock"),
    ("service.encrypt", "4096", "ours", "openssl-aesni", 0.80, "<= 0.80x OpenSSL job, AES-NI"),
    ("service.decrypt", "4096", "ours", "openssl-aesni", 0.80, "<= 0.80x OpenSSL job, AES-NI"),
    ("service.encrypt", "16", "ours", "openssl-aesni", 1.00, "<= 1.00x OpenSSL job, AES-NI"),
    ("service.decrypt", "16", "ours", "openssl-aesni", 1.00, "<= 1.00x OpenSSL job, AES-NI"),
    ("service.encrypt", "4096", "ours-portable", "openssl-vpaes", 1.20, "<= 1.20x OpenSSL job, AES-NI masked"),
    ("lines.encrypt", "100000", "ours", "python-cryptography", 0.20, ">= 5x faster than Python"),
]

# Goals whose two figures come from two processes of the same run: (our file, our row,
# their file, their row, highest ratio, goal text). The x86 DLL under Wine against the
# x86-64 build's service edge, both measured by the COM benchmark.
CROSS_GOALS = [
    ("com.json", ("com.encrypt", "early-bound", "4096"), "com64.json",
     ("com64.encrypt", "service-edge", "4096"), 1.50,
     "x86 DLL Encrypt <= 1.50x x86-64 service edge"),
]

REFERENCE = {"com.encrypt": "service-edge", "com64.encrypt": "service-edge"}
UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def split(name):
    case, impl, arg = (name.split("/", 2) + ["", ""])[:3]
    return case, impl, arg


def rows_of(data):
    """{(case, impl, arg): nanoseconds} of one file's parsed JSON."""
    rows = {}
    if "results" in data:  # hyperfine
        for r in data["results"]:
            rows[split(r["command"])] = r["median"] * 1e9
    else:  # Google Benchmark (and the COM benchmark, which writes the same form)
        single = {}  # runs without aggregates (one repetition, as in the smoke mode)
        for b in data.get("benchmarks", []):
            key = split(b.get("run_name", b["name"]))
            ns = b["cpu_time"] * UNIT[b.get("time_unit", "ns")]
            if b.get("run_type") == "iteration":
                single.setdefault(key, ns)
            elif b.get("aggregate_name") == "median":
                rows[key] = ns
        for key, ns in single.items():
            rows.setdefault(key, ns)
    return rows


def load(directory):
    """{file: {(case, impl, arg): nanoseconds}}"""
    files = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path) as f:
            files[os.path.basename(path)] = rows_of(json.load(f))
    return files


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def goal_for(case, arg, ours, impl):
    for g_case, g_arg, g_ours, g_impl, limit, text in GOALS:
        if g_case == case and g_ours == ours and g_impl == impl and (g_arg is None or g_arg == arg):
            return limit, text
    return None, ""


def is_reference(case, impl):
    ref = REFERENCE.get(case)
    return impl == ref if ref else (impl == "ours" or impl.startswith("ours-"))


def pairs(files):
    out = []
    for fname, rows in files.items():
        for (case, impl, arg), ns in rows.items():
            if not is_reference(case, impl):
                continue
            for (c2, impl2, a2), ns2 in sorted(rows.items()):
                if c2 == case and a2 == arg and not is_reference(c2, impl2):
                    out.append((case, arg, impl, ns, impl2, ns2, fname))
    def key(p):
        case, arg = p[0], p[1]
        num = [int(x) for x in arg.split("/") if x.isdigit()]
        return (case.split(".")[0], case, num or [0], arg, p[2], p[4])
    return sorted(out, key=key)


def main():
    directory = sys.argv[1]
    markdown = "--markdown" in sys.argv[2:]
    judge = "--no-goals" not in sys.argv[2:]  # the smoke mode's figures judge nothing
    files = load(directory)
    rows, verdicts = [], []
    for case, arg, ref, ns, impl, ns2, _ in pairs(files):
        ratio = ns / ns2
        limit, text = goal_for(case, arg, ref, impl)
        verdict = ""
        if limit is not None and judge:
            verdict = "met" if ratio <= limit else "MISSED"
            verdicts.append((case, arg, impl, ratio, text, verdict))
        rows.append((case, arg, ref, fmt_time(ns), fmt_time(ns2), impl, "%.2f" % ratio,
                     ("%s: %s" % (text, verdict)) if verdict else ""))
    for our_file, ours, their_file, theirs, limit, text in CROSS_GOALS:
        ns = files.get(our_file, {}).get(ours)
        ns2 = files.get(their_file, {}).get(theirs)
        if ns is None or ns2 is None:
            continue
        ratio = ns / ns2
        verdict = ""
        if judge:
            verdict = "met" if ratio <= limit else "MISSED"
            verdicts.append((ours[0], ours[2], "%s %s" % (theirs[0], theirs[1]), ratio, text, verdict))
        rows.append((ours[0], ours[2], ours[1], fmt_time(ns), fmt_time(ns2), "%s %s" % (theirs[0], theirs[1]),
                     "%.2f" % ratio, ("%s: %s" % (text, verdict)) if verdict else ""))

    header = ("benchmark", "argument", "our row", "ours", "theirs", "implementation", "ours/theirs", "goal")
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join(["---"] * len(header)) + "|")
        for r in rows:
            print("| " + " | ".join(r) + " |")
    else:
        widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)] if rows else [len(h) for h in header]
        line = "  ".join("%-" + str(w) + "s" for w in widths)
        print(line % header)
        for r in rows:
            print(line % r)

    allocs = os.path.join(directory, "allocs.txt")
    if os.path.exists(allocs):
        print()
        print("Heap allocations per call (valgrind, difference of two call counts):")
        with open(allocs) as f:
            for l in f:
                print("  " + l.rstrip())

    if verdicts:
        print()
        print("Goals: %d met, %d missed" % (sum(v[5] == "met" for v in verdicts),
                                           sum(v[5] != "met" for v in verdicts)))
        for case, arg, impl, ratio, text, verdict in verdicts:
            print("  %-7s %-20s %-8s %.2fx vs %-20s (%s)" % (verdict, case, arg, ratio, impl, text))


if __name__ == "__main__":
    main()
