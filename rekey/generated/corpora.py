"""The text corpora behind the text model: which Debian packages' texts stand for each code page,
how they are read, and how each source is split into a training half and a held-out half.

train.py learns from the training half only; bench/text_model/corpus.py writes the held-out half
for the measurements. An item (a man page file, a word of a word list) is in the held-out half
when the CRC-32 of its name (the file's path below /usr/share, or the word) is odd.

Sources, all from Debian 12 packages (apt-get install them first; a missing one is skipped with a
note on standard error):
    man pages:   manpages-ja, manpages-zh, manpages-ru, manpages-uk, manpages-pl, manpages-cs,
                 manpages-hu, manpages-ro, manpages-de, manpages-fr, manpages-es, manpages-it,
                 manpages-nl, manpages-pt, manpages-el, manpages-tr, manpages-vi, the pages
                 that other packages translate (man-db, passwd, login, xz-utils, psmisc: Korean
                 among them), and the English pages of the machine;
    word lists:  wfrench wngerman wspanish witalian wportuguese wdutch wswedish wdanish wnorwegian
                 wcatalan wpolish wbulgarian wukrainian, and the hunspell dictionaries hunspell-el
                 -tr -he -ar -lt -lv -vi -th -ko -uk -bg -ru -be -sr -hr -sk -sl -hu -cs -ro.
"""
import gzip
import random
import re
import sys
import unicodedata
import zlib
from pathlib import Path

MAN = Path("/usr/share/man")
DICT = Path("/usr/share/dict")
HUNSPELL = Path("/usr/share/hunspell")

# (kind, name): "man" is a folder of /usr/share/man ("" for the English pages), "dict" a file of
# /usr/share/dict, "hunspell" a dictionary of /usr/share/hunspell.
SOURCES = {
    874: [("hunspell", "th_TH")],
    932: [("man", "ja")],
    936: [("man", "zh_CN")],
    949: [("man", "ko"), ("hunspell", "ko")],
    950: [("man", "zh_TW")],
    1250: [("man", "pl"), ("man", "cs"), ("man", "hu"), ("man", "ro"), ("dict", "polish"),
           ("hunspell", "cs_CZ"), ("hunspell", "sk_SK"), ("hunspell", "sl_SI"), ("hunspell", "hr_HR"),
           ("hunspell", "hu_HU"), ("hunspell", "ro_RO")],
    1251: [("man", "ru"), ("man", "uk"), ("hunspell", "ru_RU"), ("hunspell", "uk_UA"), ("hunspell", "bg_BG"),
           ("hunspell", "be_BY"), ("hunspell", "sr_RS"), ("dict", "bulgarian")],
    1252: [("man", "de"), ("man", "fr"), ("man", "es"), ("man", "it"), ("man", "nl"), ("man", "pt"),
           ("man", "pt_BR"), ("man", "da"), ("man", "sv"), ("dict", "french"), ("dict", "ngerman"),
           ("dict", "spanish"), ("dict", "italian"), ("dict", "portuguese"), ("dict", "dutch"),
           ("dict", "swedish"), ("dict", "danish"), ("dict", "norsk"), ("dict", "catalan")],
    1253: [("man", "el"), ("hunspell", "el_GR")],
    1254: [("man", "tr"), ("hunspell", "tr_TR")],
    1255: [("hunspell", "he_IL")],
    1256: [("hunspell", "ar")],
    1257: [("hunspell", "lt_LT"), ("hunspell", "lv_LV")],
    1258: [("man", "vi"), ("hunspell", "vi_VN")],
}
# English prose and the machine's own texts: part of the text of every code page (databases
# everywhere hold ASCII texts, e-mail addresses, commands, numbers).
ENGLISH = [("man", "")]

CODE_PAGES = tuple(SOURCES) + (65001,)
WORDS_PER_PARAGRAPH = (3, 40)
# Thai is written without spaces between words, with spaces between phrases.
UNSPACED = {"th_TH"}


def held_out(name: str) -> bool:
    return zlib.crc32(name.encode("utf-8")) % 2 == 1


def note(message: str):
    print(message, file=sys.stderr)


# --- man pages -------------------------------------------------------------------------------

_FONT = re.compile(r"\\f(\[[^\]]*\]|\(..|.)")
_SIZE = re.compile(r"\\s[+-]?\d+|\\s\[[^\]]*\]")
_NAMED = {"aq": "'", "dq": '"', "em": "\u2014", "en": "\u2013", "co": "\u00a9", "rg": "\u00ae", "bu": "\u2022",
          "lq": "\u201c", "rq": "\u201d", "oq": "\u2018", "cq": "\u2019", "hy": "-", "mi": "-", "ti": "~",
          "ha": "^", "dg": "\u2020", "de": "\u00b0", "tm": "\u2122", "<=": "\u2264", ">=": "\u2265",
          "rs": "\\", "ga": "`", "ul": "_", "pl": "+", "eq": "=", "sl": "/", "ba": "|", "fo": "\u00ab",
          "fc": "\u00bb", "Fo": "\u00ab", "Fc": "\u00bb"}
_ESCAPE = re.compile(r"\\(\(..|\[[^\]]*\]|\*\(..|\*\[[^\]]*\]|\*.|[-e&|~ 0^c%:\\'`.\",/]|n\(..|n.|[hvwkoxlL]'[^']*')")
_TEXT_MACROS = {"SH", "SS", "B", "I", "BI", "BR", "IB", "IR", "RB", "RI", "SM", "SB", "IP", "TP", "Nm", "Nd",
                "Pa", "Ar", "Fl", "Op", "It", "Em", "Sy", "Dq", "Sq", "Ql", "Xr"}


def _unescape(match):
    text = match.group(1)
    if text.startswith("("):
        return _NAMED.get(text[1:], "")
    if text.startswith("["):
        name = text[1:-1]
        if name.startswith("u") and re.fullmatch(r"u[0-9A-Fa-f]{4,5}", name):
            return chr(int(name[1:], 16))
        return _NAMED.get(name, "")
    return {"-": "-", "e": "\\", " ": " ", "~": " ", "\\": "\\", ".": ".", "'": "'", "`": "`"}.get(text, "")


def man_paragraphs(text: str):
    """Plain paragraphs of a troff page: macros dropped (the words of font and heading macros
    kept), escapes resolved or dropped. The lines of a paragraph keep their line breaks."""
    lines = []
    for line in text.splitlines():
        if line.startswith(('.\\"', "'\\\"", '.\\#', "\\#")):
            continue
        if line.startswith((".", "'")):
            parts = line[1:].split(None, 1)
            if not parts:
                yield lines
                lines = []
                continue
            macro = parts[0]
            if macro in ("PP", "LP", "P", "SH", "SS", "TP", "IP", "HP", "sp", "br", "Sh", "Pp", "nf", "fi", "TH"):
                yield lines
                lines = []
            if macro not in _TEXT_MACROS or len(parts) == 1:
                continue
            line = parts[1].replace('"', "")
        line = _SIZE.sub("", _FONT.sub("", line))
        line = _ESCAPE.sub(_unescape, line).strip()
        if line:
            lines.append(line)
        else:
            yield lines
            lines = []
    yield lines


def man_source(folder: str, want_held_out: bool):
    """(item name, paragraph) pairs of one man folder's pages of the chosen half."""
    root = MAN / folder if folder else MAN
    if not root.is_dir():
        note(f"corpora: no man pages in {root}")
        return
    sections = sorted(root.glob("man[1-8]"))
    for section in sections:
        for page in sorted(section.iterdir()):
            name = str(page.relative_to(MAN.parent))
            if held_out(name) != want_held_out or not page.is_file():
                continue
            try:
                raw = gzip.decompress(page.read_bytes()) if page.suffix == ".gz" else page.read_bytes()
                text = raw.decode("utf-8")
            except (OSError, UnicodeDecodeError, EOFError):
                continue
            if text.lstrip().startswith(".so "):
                continue  # a link to another page
            for lines in man_paragraphs(text):
                if lines:
                    yield name, "\n".join(lines)


# --- word lists ------------------------------------------------------------------------------

def hunspell_words(name: str):
    path = HUNSPELL / f"{name}.dic"
    aff = HUNSPELL / f"{name}.aff"
    if not path.is_file():
        note(f"corpora: no hunspell dictionary {path}")
        return []
    encoding = "utf-8"
    if aff.is_file():
        for line in aff.read_bytes().decode("latin-1").splitlines():
            if line.startswith("SET"):
                encoding = line.split()[1].strip().lower().replace("iso8859", "iso8859-").replace("--", "-")
                break
    words = []
    for line in path.read_bytes().decode(encoding, errors="replace").splitlines()[1:]:
        word = line.split("\t")[0].split(" ")[0].split("/")[0].strip()
        if word and "\ufffd" not in word and not word.isdigit():
            words.append(word)
    return words


def dict_words(name: str):
    path = DICT / name
    if not path.is_file():
        note(f"corpora: no word list {path}")
        return []
    return [w for w in path.read_text(encoding="utf-8", errors="replace").splitlines() if w and "\ufffd" not in w]


def word_source(kind: str, name: str, want_held_out: bool, rng: random.Random, paragraphs: int):
    """Paragraphs of words of one list's chosen half, drawn at random (each word as likely as any
    other: harder than real text, where the common words are common)."""
    words = hunspell_words(name) if kind == "hunspell" else dict_words(name)
    words = [w for w in words if held_out(w) == want_held_out]
    if not words:
        return
    joiner = "" if name in UNSPACED else " "
    for _ in range(paragraphs):
        count = rng.randint(*WORDS_PER_PARAGRAPH)
        if name in UNSPACED:
            phrase = []
            for _ in range(count):
                phrase.append(rng.choice(words))
                if rng.random() < 0.25:
                    phrase.append(" ")
            text = "".join(phrase).strip()
        else:
            text = joiner.join(rng.choice(words) for _ in range(count))
        yield f"{kind}:{name}", text


# --- one code page's texts -------------------------------------------------------------------

def python_codec(code_page: int) -> str:
    return "utf-8" if code_page == 65001 else f"cp{code_page}"


def _recompositions(base: str, marks: str):
    """The base letter composed with a subset of its marks (the most marks first) and the other
    marks after it as combining characters."""
    subsets = sorted(range(1 << len(marks)), key=lambda s: -bin(s).count("1"))
    for subset in subsets:
        inside = "".join(m for i, m in enumerate(marks) if subset >> i & 1)
        outside = "".join(m for i, m in enumerate(marks) if not subset >> i & 1)
        head = unicodedata.normalize("NFC", base + inside)
        if len(head) == 1:
            yield head + outside


def fit_to_code_page(text: str, code_page: int):
    """The text as the code page holds it, or None. 1258 writes Vietnamese with base letters and
    combining tone marks: a character it lacks is decomposed, and the longest start of its
    decomposition that 1258 holds as one character is kept composed."""
    codec = python_codec(code_page)
    try:
        text.encode(codec)
        return text
    except UnicodeEncodeError:
        if code_page != 1258:
            return None
    out = []
    for ch in text:
        try:
            ch.encode(codec)
            out.append(ch)
            continue
        except UnicodeEncodeError:
            pass
        parts = unicodedata.normalize("NFD", ch)
        base, marks = parts[0], parts[1:]
        for fitted in _recompositions(base, marks):
            try:
                fitted.encode(codec)
                out.append(fitted)
                break
            except UnicodeEncodeError:
                continue
        else:
            return None
    return "".join(out)


def texts(code_page: int, want_held_out: bool, seed: int, word_paragraphs: int = 20000,
          include_english: bool = False):
    """Yields (source, paragraph) of the code page's sources, as the code page holds them; a
    paragraph that it cannot hold is left out. 65001 takes every code page's sources."""
    rng = random.Random(seed)
    sources = []
    if code_page == 65001:
        for cp in SOURCES:
            sources += SOURCES[cp]
    else:
        sources = list(SOURCES[code_page])
    if include_english:
        sources += ENGLISH
    for kind, name in sources:
        if kind == "man":
            items = man_source(name, want_held_out)
        else:
            items = word_source(kind, name, want_held_out, rng, word_paragraphs)
        for source_name, paragraph in items:
            # Composed, as Windows programs write text (the Korean dictionary keeps its syllables
            # as conjoining letters).
            fitted = fit_to_code_page(unicodedata.normalize("NFC", paragraph), code_page)
            if fitted is not None:
                yield (f"man:{name or 'en'}" if kind == "man" else source_name), fitted
