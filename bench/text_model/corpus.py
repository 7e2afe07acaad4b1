#!/usr/bin/env python3
"""Writes the held-out half of the text model's corpora (rekey/generated/corpora.py), the texts
that the measurements of the text model judge and that training never saw.

    corpus.py DIR [--seed N] [--characters N] [--training]

For each code page DIR/CP.txt holds the paragraphs of its own sources (65001: of all of them),
DIR/madeup-CP.txt --made-up values of the kinds that databases keep beside prose (e-mail
addresses, numbers, dates, JSON, identifiers: train.py's made_up_texts, from the same half's
English words and the code page's own), and DIR/en.txt the English man pages (held out too), as
UTF-8 separated by zero bytes (a paragraph may hold line breaks); each source gives at most
--characters characters. The seed draws the words of the word lists' paragraphs and the
made-up values; it is printed. --training writes the training half instead, on which the NotText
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
import train  # noqa: E402


def write(path: Path, items, limit: int):
    """Writes the items up to `limit` characters of each source; returns the texts written."""
    used = collections.Counter()
    written = []
    with open(path, "wb") as out:
        for source, text in items:
            if used[source] >= limit:
                continue
            used[source] += len(text)
            written.append(text)
            out.write(text.encode("utf-8") + b"\0")
    print(f"{path.name}: " + ", ".join(f"{s} {n}" for s, n in sorted(used.items())), file=sys.stderr)
    return written


def write_made_up(path: Path, rng: random.Random, words, own_texts, count: int):
    # The code page's words come from the same half as the English ones, so that the held-out
    # values hold no word that training saw.
    own = train.own_words(own_texts, rng)
    with open(path, "wb") as out:
        for text in train.made_up_texts(rng, words, own, count):
            out.write(text.encode("utf-8") + b"\0")
    print(f"{path.name}: {count} values", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--characters", type=int, default=2_000_000)
    parser.add_argument("--made-up", type=int, default=100_000)
    parser.add_argument("--training", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"corpus.py: seed {seed}", file=sys.stderr)
    args.folder.mkdir(parents=True, exist_ok=True)
    held = not args.training
    words = [w for w in corpora.dict_words("words") if corpora.held_out(w) == held and w.isascii() and w.isalpha()]
    for code_page in corpora.CODE_PAGES:
        # 65001: every source, composed (as UTF-8 texts are written), a tenth of each.
        limit = args.characters // 10 if code_page == 65001 else args.characters
        own = write(args.folder / f"{code_page}.txt", corpora.texts(code_page, held, seed + code_page), limit)
        write_made_up(args.folder / f"madeup-{code_page}.txt", random.Random(seed * 100003 + code_page), words, own,
                      args.made_up)
    english = (("man:en", text) for _, text in corpora.man_source("", held))
    write(args.folder / "en.txt", itertools.islice(english, 200000), 10 * args.characters)


if __name__ == "__main__":
    main()
