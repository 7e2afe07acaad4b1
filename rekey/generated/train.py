#!/usr/bin/env python3
"""Writes rekey/generated/TextModelTables.cpp, the trained parameters of the text model
(rekey/TextModel.h), from the training half of the text corpora that corpora.py names.

    train.py [--output FILE] [--seed N]

Run it again after changing the corpora, the classes or the weights below; it needs the Debian
packages listed in corpora.py (a missing one is skipped with a note) and takes a few minutes. It
has no check mode: the corpora are not on every machine.

What it writes, for each code page (and 65001, trained on every code page's texts):
  - the letter bands: the letters outside ASCII, most frequent first, cut where they cover
    BAND_COVERAGE of the letters of the training texts (band 1, 2, 3; band 3 also takes the
    letters of a double-byte code page's common level, COMMON_LEVELS; any other letter is band 4);
  - the class transitions: P(class | the classes of the two characters before), a mix of the
    code page's own texts and of texts that every database holds (English prose from the man
    pages, and made-up e-mail addresses, numbers, dates, JSON, CSV, addresses, identifiers,
    values padded with spaces, from English words and the code page's own), their counts pooled
    (POOLED_CHARACTERS) and smoothed towards the transitions after the previous class alone;
  - the two thresholds (in bits): TEXT_AT, and NOT_TEXT_BELOW as chosen from the measurements of
    bench/text_model (see docs/rekey.md);
and once: the class of every Unicode character by its general category (Python's unicodedata),
the floor weight and the probability of a control character that rekey/TextModel.cpp mixes in.
"""
import argparse
import collections
import itertools
import random
import re
import sys
import unicodedata
from pathlib import Path

import corpora

HERE = Path(__file__).resolve().parent
DEFAULT_OUTPUT = HERE / "TextModelTables.cpp"

# The classes, in the order of velmora::rekey::TextClass.
CLASSES = ["Control", "LineBreak", "Space", "Digit", "Lower", "Upper", "Punctuation", "Symbol",
           "OtherPunctuation", "OtherSymbol", "OtherDigit", "Mark", "Letter1", "Letter2", "Letter3", "Letter4"]
C = {name: i for i, name in enumerate(CLASSES)}
START = len(CLASSES)  # the context of the first character
ASCII_PUNCTUATION = set("!\"'(),-./:;?")
WORD = re.compile(r"[^\s0-9!-/:-@\[-`{-~]+")  # runs of anything but spaces, ASCII digits and punctuation

BAND_COVERAGE = (0.60, 0.90, 0.99)
BAND3_MIN_COUNT = 3
# The transitions pool the counts of three kinds of text, each scaled to this many characters:
# a context that one kind seldom has (digits in Thai prose) is learnt from the others.
POOLED_CHARACTERS = {"language": 1_000_000, "english": 500_000, "made-up": 1_000_000}
SMOOTHING = 4.0  # pseudo-characters of each row, spread as the class frequencies
MAX_CHARACTERS_PER_SOURCE = 1_500_000
ENGLISH_PARAGRAPHS = 60000
MADE_UP_TEXTS = 60000
# Mixed in by rekey/TextModel.cpp: FLOOR_WEIGHT spread over the classes but Control by their
# number of characters (so that no character of text costs more than about log2(1/FLOOR_WEIGHT)
# bits more than a random one), and CONTROL_PROBABILITY for a control character.
FLOOR_WEIGHT = 0.05
CONTROL_PROBABILITY = 2.0 ** -20

# Text at and above TEXT_AT bits: a random byte string scores that high with probability at most
# 2^-TEXT_AT (times 1.25 for the character that may straddle the enciphered part's end), for
# every length. NotText below NOT_TEXT_BELOW bits, chosen on the training half of the corpora
# (bench/text_model/corpus.py --training, then velmora_text_model_measure sample with seed 5 and
# 100,000 texts a length band, of the code page's own texts and of English ones): the lowest, over
# the bands and the two corpora, of the score below which one text in 10,000 lies, less 8 bits,
# rounded down. They were chosen on the scores of the trained model alone; rekey/TextModel.cpp
# mixes it with a model of made-up strings, and the thresholds stay as they were: the same rule on
# the mixture's scores would raise them, and measured on the held-out half that takes too many
# texts and made-up values for NotText (docs/rekey.md says how many, and has the rates these give).
TEXT_AT = 21.0
NOT_TEXT_BELOW = {874: -4.0, 932: -11.0, 936: -11.0, 949: -10.0, 950: -11.0, 1250: -7.0, 1251: -10.0, 1252: -10.0,
                  1253: -2.0, 1254: -7.0, 1255: -4.0, 1256: -10.0, 1257: -6.0, 1258: -10.0, 65001: -17.0}


def ascii_class(code: int) -> int:
    ch = chr(code)
    if ch in "\t\n\r":
        return C["LineBreak"]
    if ch == " ":
        return C["Space"]
    if "0" <= ch <= "9":
        return C["Digit"]
    if "a" <= ch <= "z":
        return C["Lower"]
    if "A" <= ch <= "Z":
        return C["Upper"]
    if ch in ASCII_PUNCTUATION:
        return C["Punctuation"]
    if 0x21 <= code <= 0x7E:
        return C["Symbol"]
    return C["Control"]


def category_class(code: int) -> int:
    """The class of a character by its general category alone (letters: Letter4)."""
    if code < 0x80:
        return ascii_class(code)
    if code == 0xFFFD:
        return C["Control"]  # what a converter makes of bytes that are no character
    category = unicodedata.category(chr(code))
    if category in ("Cc", "Cn", "Co", "Cs"):
        return C["Control"]
    if category == "Cf" or category[0] == "M":
        return C["Mark"]
    if category[0] in "PZ":
        return C["OtherPunctuation"]
    if category[0] == "S" or category in ("No", "Nl"):
        return C["OtherSymbol"]
    if category == "Nd":
        return C["OtherDigit"]
    return C["Letter4"]


def unicode_ranges():
    """[(first code point, class)] from U+0000 to U+10FFFF, each range up to the next one."""
    ranges = []
    for code in range(0x110000):
        cls = category_class(code)
        if not ranges or ranges[-1][1] != cls:
            ranges.append((code, cls))
    return ranges


def is_band_letter(ch: str) -> bool:
    return ord(ch) >= 0x80 and category_class(ord(ch)) == C["Letter4"]


def fold(ch: str) -> str:
    """The letter that stands for a letter's case pair in the bands: its lowercase form."""
    lower = ch.lower()
    return lower if len(lower) == 1 else ch


def letters_by_fold():
    """{folded letter: every letter outside ASCII that folds to it}."""
    groups = collections.defaultdict(list)
    for code in range(0x80, 0x110000):
        if category_class(code) == C["Letter4"]:
            groups[fold(chr(code))].append(code)
    return groups


# The part of each double-byte code page that its standard sets apart for the characters in common
# use (JIS level 1, GB 2312, KS X 1001's Hangul, Big5 level 1), as ranges of lead * 256 + trail.
# A letter there that the training texts do not have (a name, a place) goes to band 3.
COMMON_LEVELS = {
    932: [(0x829F, 0x8396), (0x889F, 0x9872)],
    936: [(0xB0A1, 0xF7FE)],
    949: [(0xB0A1, 0xC8FE)],
    950: [(0xA440, 0xC67E)],
}


def common_letters(code_page: int):
    letters = []
    for first, last in COMMON_LEVELS.get(code_page, []):
        for value in range(first, last + 1):
            trail = value & 0xFF
            if trail < 0x40 or trail == 0x7F or trail == 0xFF:
                continue
            try:
                ch = bytes([value >> 8, trail]).decode(corpora.python_codec(code_page))
            except UnicodeDecodeError:
                continue
            if len(ch) == 1 and is_band_letter(ch):
                letters.append(ord(ch))
    return letters


def make_bands(letter_counts: collections.Counter, groups, common=()):
    """Bands of letters by how often their folded form occurs: an uppercase letter goes with its
    lowercase one (text in capitals is as much text as any)."""
    folded = collections.Counter()
    for ch, count in letter_counts.items():
        folded[fold(ch)] += count
    total = sum(folded.values())
    bands = [[], [], []]
    covered = 0
    for ch, count in sorted(folded.items(), key=lambda item: (-item[1], item[0])):
        band = next((b for b, limit in enumerate(BAND_COVERAGE) if covered < limit * total), None)
        if band is None or (band == 2 and count < BAND3_MIN_COUNT):
            break
        bands[band] += groups.get(ch, [ord(ch)])
        covered += count
    banded = set(bands[0]) | set(bands[1]) | set(bands[2])
    bands[2] += [code for code in common if code not in banded]
    return [sorted(set(b)) for b in bands]


class Classifier:
    def __init__(self, bands):
        self.band = {}
        for b, letters in enumerate(bands):
            for code in letters:
                self.band[code] = C["Letter1"] + b
        self.cache = {}

    def __call__(self, ch: str) -> int:
        cls = self.cache.get(ch)
        if cls is None:
            code = ord(ch)
            cls = self.band.get(code, category_class(code))
            self.cache[ch] = cls
        return cls


HISTORIES = START + 1  # the classes and the start, for each of the two characters before
CONTEXTS = HISTORIES * HISTORIES  # (the class before the previous one, the previous one)


def count_transitions(paragraphs, classify):
    """Counts of (context, class): the context of a character is the classes of the two before
    it, START standing for those before the text."""
    counts = [[0] * len(CLASSES) for _ in range(CONTEXTS)]
    for text in paragraphs:
        context = START * HISTORIES + START
        for ch in text:
            cls = classify(ch)
            counts[context][cls] += 1
            context = (context % HISTORIES) * HISTORIES + cls
    return counts


def pooled(kinds):
    """P(class | context) from the pooled counts of several kinds of text [(counts, characters)],
    each scaled to its number of characters. A context is pulled towards the transitions after
    its previous class alone by SMOOTHING pseudo-characters, and those towards the class
    frequencies likewise. Control gets nothing here (rekey/TextModel.cpp gives it
    CONTROL_PROBABILITY)."""
    counts = [[0.0] * len(CLASSES) for _ in range(CONTEXTS)]
    for kind_counts, characters in kinds:
        total = sum(map(sum, kind_counts)) or 1
        for p in range(CONTEXTS):
            for c in range(len(CLASSES)):
                counts[p][c] += kind_counts[p][c] * characters / total
    for p in range(CONTEXTS):
        counts[p][C["Control"]] = 0.0
    totals = [sum(counts[p][c] for p in range(CONTEXTS)) + 0.5 for c in range(len(CLASSES))]
    totals[C["Control"]] = 0.0
    unigram = [t / sum(totals) for t in totals]
    # After the previous class alone.
    short = [[0.0] * len(CLASSES) for _ in range(HISTORIES)]
    for p in range(CONTEXTS):
        for c in range(len(CLASSES)):
            short[p % HISTORIES][c] += counts[p][c]
    short_rows = []
    for b in range(HISTORIES):
        n = sum(short[b])
        short_rows.append([(short[b][c] + SMOOTHING * unigram[c]) / (n + SMOOTHING) for c in range(len(CLASSES))])
    rows = []
    for p in range(CONTEXTS):
        n = sum(counts[p])
        prior = short_rows[p % HISTORIES]
        rows.append([(counts[p][c] + SMOOTHING * prior[c]) / (n + SMOOTHING) for c in range(len(CLASSES))])
    return rows


# --- the texts that every database holds -------------------------------------------------------

def made_up_texts(rng: random.Random, words, own_words, count: int):
    """Texts of the kinds that databases keep beside prose, made up from English words and, half
    of the time, from words of the code page's own texts (a name, a city, a unit)."""
    def word():
        return rng.choice(own_words if own_words and rng.random() < 0.5 else words)

    def name():
        return word().capitalize()

    def digits(n):
        return "".join(rng.choice("0123456789") for _ in range(n))

    def hexdigits(n, upper=False):
        return "".join(rng.choice("0123456789ABCDEF" if upper else "0123456789abcdef") for _ in range(n))

    def base64(n):
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        return "".join(rng.choice(alphabet) for _ in range(n))

    def code(alphabet, n):
        return "".join(rng.choice(alphabet) for _ in range(n))

    upper_digits = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"
    lower_digits = "abcdefghijkmnopqrstuvwxyz0123456789"
    tlds = ["com", "org", "net", "de", "fr", "co.uk", "io", "info"]
    makers = [
        lambda: f"{word()}.{word()}@{word()}.{rng.choice(tlds)}",
        lambda: f"{word()}{digits(rng.randint(1, 4))}@{word()}-{word()}.{rng.choice(tlds)}",
        lambda: f"{name()} {name()} <{word()}.{word()}@{word()}.{rng.choice(tlds)}>",
        lambda: f"{digits(4)} {digits(4)} {digits(4)} {digits(4)}",
        lambda: f"{digits(4)}-{digits(4)}-{digits(4)}-{digits(4)}",
        lambda: digits(rng.randint(8, 24)),
        lambda: f"{rng.randint(-99999, 999999)}.{digits(2)}",
        lambda: f"{rng.randint(1, 999)},{digits(3)},{digits(3)}.{digits(2)}",
        lambda: f"+{rng.randint(1, 99)} {digits(rng.randint(2, 4))} {digits(rng.randint(5, 8))}",
        lambda: f"({digits(3)}) {digits(3)}-{digits(4)}",
        lambda: f"{rng.randint(1990, 2030)}-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}",
        lambda: f"{rng.randint(1, 28):02}.{rng.randint(1, 12):02}.{rng.randint(1990, 2030)} "
                f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}",
        lambda: f"{rng.randint(1990, 2030)}-{rng.randint(1, 12):02}-{rng.randint(1, 28):02}T"
                f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{rng.randint(0, 59):02}.{digits(3)}Z",
        lambda: f'{{"{word()}": "{word()} {word()}", "{word()}": {rng.randint(0, 9999)}, '
                f'"{word()}": [{rng.randint(0, 99)}, {rng.randint(0, 99)}], "{word()}": {rng.choice(["true", "null"])}}}',
        lambda: f'{{"id":{rng.randint(1, 10**6)},"{word()}":"{name()}","{word()}":{{"{word()}":"{word()}"}}}}',
        lambda: f"https://www.{word()}.{rng.choice(tlds)}/{word()}/{word()}?{word()}={rng.randint(0, 999)}&{word()}={word()}",
        lambda: f"http://{word()}.{rng.choice(tlds)}/{word()}-{word()}.html",
        lambda: f"{rng.randint(1, 250)} {name()} {rng.choice(['Street', 'Road', 'Avenue', 'Lane'])}\n"
                f"{name()}, {rng.choice('ABCDEFGHKLMNPRSTW')}{rng.choice('ABCDEFGHKLMNPRSTW')} {digits(5)}",
        lambda: f"{name()} {name()}, {rng.randint(1, 250)} {name()} {rng.choice(['St.', 'Rd.', 'Ave.'])}, {name()}",
        lambda: f"{rng.choice(['Mr.', 'Mrs.', 'Dr.', 'Ms.'])} {name()} {name()}",
        lambda: f"{name()}, {name()} {name()[0]}.",
        lambda: f"{hexdigits(8)}-{hexdigits(4)}-{hexdigits(4)}-{hexdigits(4)}-{hexdigits(12)}",
        lambda: hexdigits(rng.choice([32, 40, 64]), rng.random() < 0.3),
        lambda: base64(rng.randint(16, 44)) + rng.choice(["", "=", "=="]),
        lambda: "-".join(code(upper_digits, 5) for _ in range(rng.randint(3, 5))),
        lambda: code(upper_digits, rng.randint(6, 14)),
        lambda: code(lower_digits, rng.randint(8, 32)),
        lambda: f"0x{hexdigits(rng.choice([8, 12, 16]))}",
        lambda: f"v{rng.randint(0, 12)}.{rng.randint(0, 40)}.{rng.randint(0, 200)}{rng.choice(['', '-rc1', '-beta2', '+build.' + digits(4)])}",
        lambda: f"@{word()}_{word()}{rng.randint(0, 99)}",
        lambda: f"{hexdigits(2)}:{hexdigits(2)}:{hexdigits(2)}:{hexdigits(2)}:{hexdigits(2)}:{hexdigits(2)}",
        lambda: f"{rng.randint(1, 255)}.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(0, 255)}",
        lambda: f"C:\\Users\\{word()}\\{name()}\\{word()}_{rng.randint(1, 99)}.{rng.choice(['txt', 'pdf', 'docx'])}",
        lambda: f"/home/{word()}/{word()}/{word()}.{rng.choice(['txt', 'log', 'conf'])}",
        lambda: f"{rng.choice('ABCDEFGHJKLMNPQRSTUVWXYZ')}{rng.choice('ABCDEFGHJKLMNPQRSTUVWXYZ')}-{digits(5)}-"
                f"{rng.choice('ABCDEFGHJKLMNPQRSTUVWXYZ')}",
        lambda: f"{rng.choice(['DE', 'FR', 'GB', 'NL'])}{digits(2)} {digits(4)} {digits(4)} {digits(4)} {digits(4)} {digits(2)}",
        lambda: f"{name()} {word()} {word()}: {rng.randint(1, 99)} x {rng.randint(1, 999)}.{digits(2)} EUR",
        lambda: f"{word()}={word()};{word()}={rng.randint(0, 9999)};{word()}={word()}",
        lambda: ";".join(rng.choice([word(), name(), str(rng.randint(0, 99999)), f"{rng.randint(1, 999)} {word()}"])
                         for _ in range(rng.randint(2, 8))),
        lambda: "\n".join(f"{rng.randint(1, 999)} {word()}\t{rng.randint(0, 9999)}.{digits(2)}" for _ in range(rng.randint(1, 4))),
        lambda: f"<{word()} {word()}=\"{word()}\">{name()} {word()}</{word()}>",
        lambda: f"{name()}: {word()} {word()} {word()} #{rng.randint(1, 99999)} ({rng.randint(1, 100)}%)",
    ]
    for _ in range(count):
        text = rng.choice(makers)()
        pick = rng.random()
        if pick < 0.25:  # a fixed-width column (CHAR(n)) pads with spaces
            text = text.ljust(rng.choice([16, 20, 32, 40, 50, 64, 100]))
        elif pick < 0.30:  # a number set right
            text = text.rjust(rng.choice([10, 16, 20]))
        yield text


def capped(items, limit):
    """The paragraphs of each source up to `limit` characters."""
    used = collections.Counter()
    for source, text in items:
        if used[source] < limit:
            used[source] += len(text)
            yield source, text


def own_words(texts, rng: random.Random, count: int = 50000):
    """Words of the code page's texts that have a letter outside ASCII, each at most 12
    characters (scripts without spaces give long runs: a piece of 2 to 8 of them)."""
    found = set()
    for text in texts:
        for token in WORD.findall(text):
            if any(is_band_letter(ch) for ch in token):
                found.add(token if len(token) <= 12 else token[:rng.randint(2, 8)])
    found = sorted(found)
    rng.shuffle(found)
    return found[:count]


def train_code_page(code_page: int, seed: int, english, english_words, groups):
    sources = collections.Counter()
    own = []
    for source, text in capped(corpora.texts(code_page, False, seed), MAX_CHARACTERS_PER_SOURCE):
        own.append((source, text))
        sources[source] += len(text)
    # Bands: each source counts as much as any other (a large one does not push out the others'
    # letters), and for 65001 each code page as much as any other.
    letter_counts = collections.Counter()
    weights = {}
    if code_page == 65001:
        per_page = collections.Counter()
        for cp, items in corpora.SOURCES.items():
            for kind, name in items:
                per_page[cp] += 1
        for cp, items in corpora.SOURCES.items():
            for kind, name in items:
                key = f"man:{name}" if kind == "man" else f"{kind}:{name}"
                weights[key] = 1.0 / per_page[cp]
    for source, text in own:
        weight = weights.get(source, 1.0) * 1e6 / max(sources[source], 1)
        for ch in text:
            if is_band_letter(ch):
                letter_counts[ch] += weight
    bands = make_bands(letter_counts, groups, common_letters(code_page))
    rng = random.Random(seed * 100003 + code_page)
    made_up = list(made_up_texts(rng, english_words, own_words((text for _, text in own), rng), MADE_UP_TEXTS))
    classify = Classifier(bands)
    transitions = pooled([
        (count_transitions((text for _, text in own), classify), POOLED_CHARACTERS["language"]),
        (count_transitions(english, classify), POOLED_CHARACTERS["english"]),
        (count_transitions(made_up, classify), POOLED_CHARACTERS["made-up"]),
    ])
    return bands, transitions, dict(sources)


def float_literal(value: float) -> str:
    text = f"{value:.5g}"
    return (text if "." in text or "e" in text else text + ".0") + "f"


def write_tables(out, tables, ranges, seed):
    w = out.write
    w("// Generated by rekey/generated/train.py from the training half of the text corpora of\n")
    w(f"// rekey/generated/corpora.py (Debian's man pages and word lists; seed {seed}); do not edit. Run\n")
    w("// that script again to change them. What they hold is described in rekey/generated/TextModelTables.h.\n")
    w('#include "rekey/generated/TextModelTables.h"\n\n')
    w("namespace velmora::rekey {\n\n")
    w(f"const double kTextModelFloorWeight = {FLOOR_WEIGHT!r};\n")
    w(f"const double kTextModelControlProbability = {CONTROL_PROBABILITY!r};\n\n")
    w("namespace {\n\n")
    for code_page, (bands, transitions, sources) in tables.items():
        w(f"// Code page {code_page}: trained on {', '.join(f'{s} ({n} characters)' for s, n in sorted(sources.items()))}.\n")
        for b, letters in enumerate(bands):
            w(f"const char32_t kBand{b + 1}_{code_page}[] = {{")
            for i, code in enumerate(letters):
                w(("\n    " if i % 12 == 0 else " ") + f"0x{code:04X},")
            w("\n};\n" if letters else "0};\n")
        w(f"const float kTransitions{code_page}[kTextContextCount][kTextClassCount] = {{\n")
        for p, row in enumerate(transitions):
            w("    {" + ",".join(float_literal(v) for v in row) + "},\n")
        w("};\n\n")
    w("}  // namespace\n\n")
    w("const TextModelTable kTextModelTables[] = {\n")
    for code_page, (bands, _, _) in tables.items():
        counts = ", ".join(f"{{kBand{b + 1}_{code_page}, {len(bands[b])}}}" for b in range(3))
        w(f"    {{{code_page}, {TEXT_AT!r}, {NOT_TEXT_BELOW[code_page]!r}, kTransitions{code_page}, {{{counts}}}}},\n")
    w("};\n")
    w(f"const size_t kTextModelTableCount = {len(tables)};\n\n")
    w("// The class of every character by its general category, from each first code point to the next.\n")
    w("const UnicodeClassRange kUnicodeClassRanges[] = {")
    for i, (first, cls) in enumerate(ranges):
        w(("\n    " if i % 8 == 0 else " ") + f"{{0x{first:X}, {cls}}},")
    w("\n};\n")
    w(f"const size_t kUnicodeClassRangeCount = {len(ranges)};\n\n")
    w("}  // namespace velmora::rekey\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--code-pages", type=int, nargs="*", default=list(corpora.CODE_PAGES))
    args = parser.parse_args()
    print(f"train.py: seed {args.seed}", file=sys.stderr)
    english = [text for _, text in itertools.islice(corpora.man_source("", False), ENGLISH_PARAGRAPHS)]
    words = [w for w in corpora.dict_words("words") if not corpora.held_out(w) and w.isascii() and w.isalpha()]
    groups = letters_by_fold()
    tables = {}
    for code_page in args.code_pages:
        tables[code_page] = train_code_page(code_page, args.seed, english, words, groups)
        print(f"train.py: {code_page}: bands of {[len(b) for b in tables[code_page][0]]} letters", file=sys.stderr)
    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        write_tables(out, tables, unicode_ranges(), args.seed)


if __name__ == "__main__":
    main()
