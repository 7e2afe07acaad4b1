#!/usr/bin/env python3
"""Writes the held-out half of the text model's corpora (rekey/generated/corpora.py), the texts
that the measurements of the text model judge and that training never saw.

    corpus.py DIR [--seed N] [--characters N] [--training]

For each code page DIR/CP.txt holds the paragraphs of its own sources (65001: of all of them), and DIR/en.txt the English
man pages (held out too), as UTF-8 separated by zero bytes (a paragraph may hold line breaks);
each source gives at most --characters characters. The seed draws the words of the word lists'
paragraphs; it is printed. --training writes the training half instead, on which the NotText
thresholds are chosen (so that the rates measured on the held-out half are not those they were
chosen on).
"""
import argparse
import collections
import itertools
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "rekey" / "generated"))
import corpora  # noqa: E402


def write(path: Path, items, limit: int):
    used = collections.Counter()
    with open(path, "wb") as out:
        for source, text in items:
            if used[source] >= limit:
                continue
            used[source] += len(text)
            out.write(text.encode("utf-8") + b"\0")
    print(f"{path.name}: " + ", ".join(f"{s} {n}" for s, n in sorted(used.items())), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--characters", type=int, default=2_000_000)
    parser.add_argument("--training", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"corpus.py: seed {seed}", file=sys.stderr)
    args.folder.mkdir(parents=True, exist_ok=True)
    held = not args.training
    for code_page in corpora.SOURCES:
        write(args.folder / f"{code_page}.txt", corpora.texts(code_page, held, seed + code_page), args.characters)
    # 65001: every source, composed (as UTF-8 texts are written), a tenth of each.
    write(args.folder / "65001.txt", corpora.texts(65001, held, seed + 65001), args.characters // 10)
    english = (("man:en", text) for _, text in corpora.man_source("", held))
    write(args.folder / "en.txt", itertools.islice(english, 200000), 10 * args.characters)


if __name__ == "__main__":
    main()
