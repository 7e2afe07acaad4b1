#!/usr/bin/env python3
"""Prints the table of ratios (ours / theirs) from the results of scripts/bench.sh.

    report.py RESULTS_DIR [--markdown] [--no-goals]

RESULTS_DIR holds Google Benchmark JSON files (one per process; medians of the
repetitions), hyperfine JSON files (whole-process medians) and allocs.txt. Result names
are "case/implementation/argument". Every "ours" row is paired with each other
implementation of the same case and argument from the SAME file, so that a ratio never
mixes two processes (each OpenSSL setting is its own process). For the COM rows the
reference is the service edge, and the ratio is the cost of the COM path over it.
"""
import glob
import json
import os
import sys

# (case, argument or None for all, implementation, highest ratio allowed, goal text)
GOALS = [
    ("aes128.encipher", "4096", "nettle-ttable", 1.00, "<= 1.00x Nettle T-table"),
    ("aes128.encipher", "4096", "openssl-vpaes", 1.15, "<= 1.15x OpenSSL vpaes"),
    ("aes128.decipher", "4096", "nettle-ttable", 1.00, "<= 1.00x Nettle T-table"),
    ("aes128.decipher", "4096", "openssl-vpaes", 1.15, "<= 1.15x OpenSSL vpaes"),
    ("aes128.keysetup", "encdec", "nettle-ttable", 1.00, "<= 1.00x Nettle enc+dec setup"),
    ("wide.encipher", None, "mcrypt", 1 / 1.5, ">= 1.5x faster than libmcrypt"),
    ("wide.decipher", None, "mcrypt", 1 / 1.5, ">= 1.5x faster than libmcrypt"),
    ("base64.encode", "4096", "openssl", 1.00, "<= 1.00x EVP_EncodeBlock"),
    ("base64.decode", "4096", "openssl", 1.00, "<= 1.00x EVP_DecodeBlock"),
    ("service.encrypt", "4096", "openssl-vpaes", 1.20, "<= 1.20x OpenSSL job, AES-NI masked"),
    ("lines.encrypt", "100000", "python-cryptography", 0.20, ">= 5x faster than Python"),
]

REFERENCE = {"com.encrypt": "service-edge"}
UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def split(name):
    case, impl, arg = (name.split("/", 2) + ["", ""])[:3]
    return case, impl, arg


def load(directory):
    """{file: {(case, impl, arg): nanoseconds}}"""
    files = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path) as f:
            data = json.load(f)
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
        files[os.path.basename(path)] = rows
    return files


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def goal_for(case, arg, impl):
    for g_case, g_arg, g_impl, limit, text in GOALS:
        if g_case == case and g_impl == impl and (g_arg is None or g_arg == arg):
            return limit, text
    return None, ""


def pairs(files):
    out = []
    for fname, rows in files.items():
        for (case, impl, arg), ns in rows.items():
            ref = REFERENCE.get(case, "ours")
            if impl != ref:
                continue
            for (c2, impl2, a2), ns2 in sorted(rows.items()):
                if c2 == case and a2 == arg and impl2 != ref:
                    out.append((case, arg, ref, ns, impl2, ns2, fname))
    def key(p):
        case, arg = p[0], p[1]
        num = [int(x) for x in arg.split("/") if x.isdigit()]
        return (case.split(".")[0], case, num or [0], arg, p[4])
    return sorted(out, key=key)


def main():
    directory = sys.argv[1]
    markdown = "--markdown" in sys.argv[2:]
    judge = "--no-goals" not in sys.argv[2:]  # the smoke mode's figures judge nothing
    files = load(directory)
    rows, verdicts = [], []
    for case, arg, ref, ns, impl, ns2, _ in pairs(files):
        ratio = ns / ns2
        limit, text = goal_for(case, arg, impl)
        verdict = ""
        if limit is not None and judge:
            verdict = "met" if ratio <= limit else "MISSED"
            verdicts.append((case, arg, impl, ratio, text, verdict))
        name = case if ref == "ours" else "%s (%s)" % (case, ref)
        rows.append((name, arg, fmt_time(ns), fmt_time(ns2), impl, "%.2f" % ratio,
                     ("%s: %s" % (text, verdict)) if verdict else ""))

    header = ("benchmark", "argument", "ours", "theirs", "implementation", "ours/theirs", "goal")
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
            print("  %-7s %-16s %-8s %.2fx vs %-20s (%s)" % (verdict, case, arg, ratio, impl, text))


if __name__ == "__main__":
    main()
