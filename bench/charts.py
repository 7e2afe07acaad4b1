#!/usr/bin/env python3
"""Draws SVG charts from the results of scripts/bench.sh.

    charts.py RESULTS_DIR [OUT_DIR]      (OUT_DIR: RESULTS_DIR/charts)

encipher-throughput.svg   AES-128 ECB encipher in MB/s by text size: our chosen path
                          ("ours"), our table path ("ours-table") and every other
                          implementation that the Google Benchmark files hold
                          (aes128.encipher/IMPLEMENTATION/BYTES, as bench/report.py reads
                          them), each taken from the first file, in name order, that has it
rekey-by-batch.svg        velmora rekey's rows a second by --batch, one job   (rekey.json)
rekey-by-jobs.svg         velmora rekey's rows a second by --jobs             (rekey.json)

rekey.json is what bench/rekey_postgres.py --json writes; without it (VELMORA_BENCH_REKEY=0)
only the first chart is drawn. A file that is not valid JSON, or a rekey.json without its two
series, stops the script with the file's name. The same results give the same bytes: the
SVGs carry no date and their element ids come from a fixed salt."""
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

try:
    import matplotlib
except ImportError:
    raise SystemExit("charts: matplotlib is missing (Debian's python3-matplotlib; scripts/bootstrap.sh installs it)")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter, NullLocator  # noqa: E402

REKEY = "rekey.json"
CASE = "aes128.encipher"
# Readable names of the implementations that bench.sh runs; any other is shown by its row name.
NAMES = {
    "ours": "Velmora, the path chosen (AES-NI where the processor has it)",
    "ours-table": "Velmora, table path (portable)",
    "openssl-aesni": "OpenSSL, AES-NI",
    "openssl-vpaes": "OpenSSL, vector permute (AES-NI masked)",
    "openssl-int": "OpenSSL, integer code",
    "nettle-ttable": "Nettle, T-table",
}


class Unusable(Exception):
    pass


def read(path):
    try:
        with open(path) as f:
            return json.load(f)
    except json.JSONDecodeError as e:
        raise Unusable(f"{path}: not valid JSON ({e})")
    except OSError as e:
        raise Unusable(f"{path}: cannot be read ({e.strerror})")


def encipher_series(directory):
    """{implementation: [(bytes, MB/s)]}, each implementation from the first file that has it."""
    series = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        if os.path.basename(path) == REKEY:
            continue
        data = read(path)
        try:
            rows = report.rows_of(data)
        except (KeyError, TypeError, AttributeError) as e:
            raise Unusable(f"{path}: not the form of Google Benchmark or hyperfine (no {e})")
        found = {}
        for (case, impl, arg), ns in rows.items():
            if case == CASE and arg.isdigit() and ns > 0:
                found.setdefault(impl, []).append((int(arg), int(arg) / ns * 1e3))  # bytes/ns = 1000 MB/s
        for impl, points in found.items():
            series.setdefault(impl, sorted(points))
    return series


def order(impl):
    return (0 if impl == "ours" else 1 if impl.startswith("ours") else 2, impl)


def thousands(value, _=None):
    return f"{value:,.0f}"


def size_label(n, _=None):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n:.0f} B"


def save(figure, path, rect=(0, 0, 1, 1)):
    figure.tight_layout(rect=rect)
    figure.savefig(path, format="svg", metadata={"Date": None})
    plt.close(figure)
    print(f"charts: {path}")


def draw_encipher(series, path):
    figure, axes = plt.subplots(figsize=(8, 5))
    sizes = sorted({n for points in series.values() for n, _ in points})
    for impl in sorted(series, key=order):
        xs, ys = zip(*series[impl])
        ours = impl.startswith("ours")
        axes.plot(xs, ys, marker="o", linewidth=2.2 if ours else 1.4, linestyle="-" if ours else "--",
                  label=NAMES.get(impl, impl))
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(sizes)
    axes.xaxis.set_minor_locator(NullLocator())
    axes.xaxis.set_major_formatter(FuncFormatter(size_label))
    axes.yaxis.set_major_locator(LogLocator(base=10, subs=(1, 2, 5)))
    axes.yaxis.set_major_formatter(FuncFormatter(thousands))
    axes.yaxis.set_minor_formatter(NullFormatter())
    axes.set_xlabel("text size (bytes enciphered a call)")
    axes.set_ylabel("MB/s (10^6 bytes a second, log scale)")
    axes.set_title("AES-128 ECB encipher, one thread")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize="small")
    save(figure, path)


def rekey_points(figures, name, setting):
    points = figures.get(name)
    if not points:
        raise Unusable(f"{REKEY}: no {name} series (bench/rekey_postgres.py writes it with --{name.replace('_', '-')})")
    out = []
    for p in points:
        try:
            out.append((int(p[setting]), float(p["rows_per_second"])))
        except (KeyError, TypeError, ValueError):
            raise Unusable(f"{REKEY}: a point of {name} without numbers for {setting} and rows_per_second: {p}")
    return out


def draw_rekey(points, path, setting, title, note, goal=None):
    figure, axes = plt.subplots(figsize=(8, 5))
    xs, ys = zip(*points)
    axes.plot(xs, ys, marker="o", linewidth=2, label="velmora rekey")
    for x, y in points:
        axes.annotate(thousands(y), (x, y), textcoords="offset points", xytext=(0, 8), ha="center",
                      fontsize="small")
    if goal:
        axes.plot(*goal[0], marker="*", markersize=12, linestyle="none", label=goal[1])
    if setting == "batch":
        axes.set_xscale("log")
        axes.xaxis.set_minor_locator(NullLocator())
    axes.set_xticks(xs)
    axes.xaxis.set_major_formatter(FuncFormatter(thousands))
    axes.yaxis.set_major_formatter(FuncFormatter(thousands))
    axes.set_ylim(0, max(ys + ((goal[0][1][0],) if goal else ())) * 1.15)
    axes.set_xlabel(f"--{setting}")
    axes.set_ylabel("rows a second")
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize="small", loc="lower right")
    figure.text(0.5, 0.005, note, ha="center", va="bottom", fontsize="x-small", wrap=True)
    save(figure, path, rect=(0, 0.04, 1, 1))


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: charts.py RESULTS_DIR [OUT_DIR]")
    directory = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) == 3 else os.path.join(directory, "charts")
    if not os.path.isdir(directory):
        raise SystemExit(f"charts: {directory}: no such folder")
    plt.rcParams.update({"svg.hashsalt": "velmora-bench", "svg.fonttype": "path", "font.size": 10})
    try:
        series = encipher_series(directory)
        if not series:
            raise Unusable(f"{directory}: no {CASE} rows in any Google Benchmark file")
        rekey = None
        if os.path.exists(os.path.join(directory, REKEY)):
            rekey = read(os.path.join(directory, REKEY))
            if not isinstance(rekey, dict):
                raise Unusable(f"{REKEY}: not the form of bench/rekey_postgres.py --json")
            by_batch = rekey_points(rekey, "by_batch", "batch")
            by_jobs = rekey_points(rekey, "by_jobs", "jobs")
    except Unusable as e:
        raise SystemExit(f"charts: {e}")
    os.makedirs(out, exist_ok=True)
    draw_encipher(series, os.path.join(out, "encipher-throughput.svg"))
    if rekey is None:
        print(f"charts: no {REKEY} in {directory}: the rekey charts are left out")
        return
    rows = rekey.get("rows")
    where = (f"PostgreSQL on the same machine, sharing {rekey.get('cpus_available', '?')} of its"
             f" {rekey.get('machine_cpus', '?')} CPUs with velmora; {thousands(rows) if rows else '?'} rows"
             " of 16 to 200 bytes,"
             " a fresh table each run, one run a point")
    draw_rekey(by_batch, os.path.join(out, "rekey-by-batch.svg"), "batch",
               "velmora rekey on PostgreSQL by --batch, one job", where)
    one = dict(by_jobs).get(1)
    goal = (([4], [2.5 * one]), "2.5x one job at 4 jobs (the goal, for a server with cores of its own)") \
        if one and 4 in dict(by_jobs) else None
    batch = {p.get("batch") for p in rekey.get("by_jobs", [])}
    draw_rekey(by_jobs, os.path.join(out, "rekey-by-jobs.svg"), "jobs",
               f"velmora rekey on PostgreSQL by --jobs, --batch {', '.join(map(str, sorted(batch)))}", where, goal)


if __name__ == "__main__":
    main()
