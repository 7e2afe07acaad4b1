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
made-up values; it is printed. DIR/halfwidth.txt holds --half-width made-up values of the kinds
that Japanese tables keep in half-width katakana (the readings of names, companies and addresses,
with digits, marks, ASCII and full-width text), made of the katakana and kanji words of the same
half of code page 932's texts, the katakana written half-width. --training writes the training
half instead, on which the NotText thresholds and the shares of the readings' model are chosen
(so that the rates measured on the held-out half are not those they were chosen on).
"""
import argparse
import collections
import itertools
import random
import re
import sys
import unicodedata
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


def half_width_table():
    """{full-width katakana or mark: its half-width writing}: a voiced or semi-voiced kana becomes
    two characters, the kana and its sound mark, as half-width writing has no composed ones."""
    table = {}
    for code in range(0xFF61, 0xFFA0):
        half = chr(code)
        table.setdefault(unicodedata.normalize("NFKC", half), half)
        for mark in "\uFF9E\uFF9F":
            full = unicodedata.normalize("NFKC", half + mark)
            if len(full) == 1:
                table.setdefault(full, half + mark)
    return table


HALF_WIDTH = half_width_table()
KATAKANA_WORD = re.compile("[\u30A1-\u30FA\u30FC]{2,}")
KANJI_WORD = re.compile("[\u4E00-\u9FFF]{2,6}")


def half_width(text: str) -> str:
    return "".join(HALF_WIDTH.get(ch, ch) for ch in text)


def write_half_width(path: Path, rng: random.Random, texts, words, count: int):
    """Made-up values of the kinds that Japanese tables hold in half-width katakana: the readings
    of people's and companies' names, addresses, bank accounts, with telephone numbers, e-mail
    addresses, padding and full-width text. The katakana words of the texts stand for the
    readings (they are mostly loanwords, so the readings are harder than names: more small kana
    and long vowel marks)."""
    katakana, kanji = set(), set()
    for text in texts:
        katakana.update(KATAKANA_WORD.findall(text))
        kanji.update(KANJI_WORD.findall(text))
    katakana, kanji = sorted(katakana), sorted(kanji)

    def kana():
        return half_width(rng.choice(katakana))

    def name():
        return f"{kana()} {kana()}" if rng.random() < 0.8 else f"{kana()}{kana()}"

    def digits(n):
        return "".join(rng.choice("0123456789") for _ in range(n))

    def phone():
        return rng.choice([f"0{digits(1)}-{digits(4)}-{digits(4)}", f"0{digits(2)}-{digits(3)}-{digits(4)}",
                           f"0{rng.choice('789')}0-{digits(4)}-{digits(4)}", f"0{digits(9)}"])

    def block():
        return f"{rng.randint(1, 9)}-{rng.randint(1, 30)}-{rng.randint(1, 20)}"

    forms = ["ｶﾌﾞｼｷｶﾞｲｼｬ", "ﾕｳｹﾞﾝｶﾞｲｼｬ", "ｺﾞｳﾄﾞｳｶﾞｲｼｬ", "(ｶ)", "(ﾕ)", "ｶ)", "(ﾄﾞ)"]
    makers = [
        lambda: name(),
        lambda: f"{name()} {phone()}",
        lambda: f"{rng.choice(forms)}{kana()}{rng.choice(['', ' ', ' ' + kana()])}",
        lambda: f"{kana()}{rng.choice(['(ｶ)', 'ｼｮｳｼﾞ(ｶ)', ' ｶﾌﾞｼｷｶﾞｲｼｬ'])} "
                f"{kana()}{rng.choice(['ﾌﾞ', 'ｶ', 'ｼﾃﾝ', 'ｴｲｷﾞｮｳｼｮ'])}",
        lambda: f"{kana()}ｹﾝ {kana()}ｼ {kana()} {block()}",
        lambda: f"{kana()}ｸ {kana()} {rng.randint(1, 9)}ﾁｮｳﾒ {rng.randint(1, 30)}-{rng.randint(1, 20)} "
                f"{kana()}{rng.choice(['ﾋﾞﾙ', 'ﾏﾝｼｮﾝ', 'ﾊｲﾂ'])} "
                f"{rng.randint(1, 12)}{rng.choice(['F', '0' + str(rng.randint(1, 9)) + 'ｺﾞｳｼﾂ'])}",
        lambda: f"ｾﾞﾝｷﾞﾝ {digits(4)} {kana()}ｷﾞﾝｺｳ {kana()}ｼﾃﾝ {rng.choice(['ﾌﾂｳ', 'ﾄｳｻﾞ'])} {digits(7)} {name()}",
        lambda: f"{rng.choice(kanji)}{rng.choice(kanji)} {name()}",
        lambda: f"{rng.choice(kanji)}（{name()}）",
        lambda: f"{rng.choice(kanji)}{block()} {kana()}{rng.choice(['ﾋﾞﾙ', 'ﾏﾝｼｮﾝ'])}{rng.randint(1, 12)}F",
        lambda: f"{name()} <{rng.choice(words)}.{rng.choice(words)}@example.{rng.choice(['co.jp', 'jp', 'com'])}>",
        lambda: f"{rng.choice(words).upper()}{kana()} {rng.choice(forms)}",
        lambda: f"{name()} TEL:{phone()} FAX:{phone()}",
        lambda: ",".join(name() for _ in range(rng.randint(2, 4))),
        lambda: f"｢{kana()}｣ｻﾏ､{kana()}{kana()}｡",
        lambda: " ".join(kana() for _ in range(rng.randint(3, 8))),
    ]
    with open(path, "wb") as out:
        for _ in range(count):
            text = rng.choice(makers)()
            if rng.random() < 0.25:  # a fixed-width column (CHAR(n)) pads with spaces
                text = text.ljust(rng.choice([20, 30, 40, 50]))
            out.write(text.encode("utf-8") + b"\0")
    print(f"{path.name}: {count} values of {len(katakana)} katakana and {len(kanji)} kanji words", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--characters", type=int, default=2_000_000)
    parser.add_argument("--made-up", type=int, default=100_000)
    parser.add_argument("--half-width", type=int, default=100_000)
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
        if code_page == 932:
            write_half_width(args.folder / "halfwidth.txt", random.Random(seed * 100019 + code_page), own, words,
                             args.half_width)
    english = (("man:en", text) for _, text in corpora.man_source("", held))
    write(args.folder / "en.txt", itertools.islice(english, 200000), 10 * args.characters)


if __name__ == "__main__":
    main()
