"""The ciphertext form and the classes of scan, written again here from their definitions,
to check the velmora command's scan and rekey against: AES-128 ECB over the whole blocks,
the tail in the clear, Base64; and tables of rows made under an old key."""
import base64
import os
import random

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PLAUSIBLE, SHORT, IMPLAUSIBLE, NOT_CIPHERTEXT, NULL = "plausible", "short", "implausible", "not", "null"


def _blocks(key: bytes, data: bytes, decrypt: bool) -> bytes:
    whole = len(data) // 16 * 16
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    worker = cipher.decryptor() if decrypt else cipher.encryptor()
    return worker.update(data[:whole]) + worker.finalize() + data[whole:]


def check_value(key: bytes) -> str:
    """A key's check value: the first three bytes of the zero block enciphered under it."""
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return (encryptor.update(bytes(16)) + encryptor.finalize())[:3].hex()


def encrypt(key: bytes, text: bytes) -> str:
    return base64.b64encode(_blocks(key, text, False)).decode("ascii")


def decipher(key: bytes, value: str) -> bytes:
    return _blocks(key, base64.b64decode(value), True)


def random_key(rng) -> bytes:
    while True:
        key = bytes(rng.randrange(256) for _ in range(16))
        if key[-1] not in b"\r\n":
            return key


def write_key(folder, name, key: bytes):
    path = folder / name
    path.write_bytes(key)
    os.chmod(path, 0o600)
    return path


# Words of the texts that such tables hold, in each code page's own script and in English:
# names, places, the words of orders and invoices.
WORDS = {
    1252: ("the of and to customer order delivered invoice payment card account number street city total amount "
           "due date Straße Müller Zürich Köln Düsseldorf Grüße für über Bäckerei café résumé naïve crème déjà "
           "façade garçon señor niño año ação São Paulo Genève München François Chloé Hélène Ørsted Åsa").split(),
    949: ("한국어 텍스트 암호화 데이터베이스 열쇠 변경 고객 주문 배송 주소 서울 부산 인천 결제 카드 번호 금액 합계 "
          "날짜 이름 전화 회사 김민준 이서연 박지훈 order Seoul").split(),
}


def random_text(rng, codepage: int, size: int) -> bytes:
    """A text of exactly `size` bytes in the code page: words, numbers and punctuation as a
    table's texts have them (ASCII fills the last bytes a word would overrun)."""
    words = WORDS[codepage]
    out = b"\t\n" if size > 40 and rng.random() < 0.2 else b""  # tab and line break are plausible
    while len(out) < size:
        pick = rng.random()
        if pick < 0.8:
            piece = rng.choice(words)
        elif pick < 0.92:
            piece = str(rng.randrange(1, 100000))
        else:
            piece = rng.choice([",", ".", ";", ":", " -", " (1)", "!", "?"])
        piece = (piece + " ").encode(f"cp{codepage}")
        if len(out) + len(piece) > size:
            piece = b"x" * (size - len(out))
        out += piece
    return out


def implausible_value(rng, old: bytes, size: int) -> str:
    """A ciphertext made under another key (of 48 bytes or more: a value the test of text
    tells from text under `old` all but never)."""
    other = random_key(rng)
    return encrypt(other, random_text(rng, 1252, size))


def make_rows(rng, old: bytes, codepage: int, count: int, nulls=True):
    """[(key, value or None, class, text bytes or None)] with every class present."""
    rows = []
    sizes = [0, 1, 15, 16, 17, 31, 32, 33, 100, 1000, 4095, 4096]
    for i in range(count):
        key = i + 1
        pick = rng.random()
        if i < len(sizes):
            size = sizes[i]
        else:
            size = rng.choice([rng.randrange(0, 16), rng.randrange(16, 200), rng.randrange(200, 4097)])
        if nulls and pick < 0.03:
            rows.append((key, None, NULL, None))
        elif pick < 0.05 and i >= len(sizes):
            rows.append((key, implausible_value(rng, old, rng.randrange(48, 300)), IMPLAUSIBLE, None))
        elif pick < 0.06 and i >= len(sizes):
            rows.append((key, rng.choice(["not base64!", "YWJjZA", "YW Jj", "=abc", "A"]), NOT_CIPHERTEXT, None))
        else:
            text = random_text(rng, codepage, size)
            rows.append((key, encrypt(old, text), SHORT if size < 16 else PLAUSIBLE, text))
    return rows


SCAN_COUNTS = ("rows", "plausible text", "shorter than 16 bytes", "NULL", "undecided", "implausible",
               "not a ciphertext")


def scan_report(rows) -> str:
    """The counts and lists that scan's summary must hold for these rows (keys as given, up to
    20 a class), without its lines that change from run to run (see summary_facts). It holds
    that no value is undecided: give it no plausible value of one block (see check_scan)."""
    count = {c: sum(1 for r in rows if r[2] == c) for c in (PLAUSIBLE, SHORT, IMPLAUSIBLE, NOT_CIPHERTEXT, NULL)}
    out = [f"rows: {len(rows)}", f"plausible text: {count[PLAUSIBLE]}", f"shorter than 16 bytes: {count[SHORT]}",
           f"NULL: {count[NULL]}", "undecided: 0", f"implausible: {count[IMPLAUSIBLE]}",
           f"not a ciphertext: {count[NOT_CIPHERTEXT]}"]
    for label, cls in (("implausible row", IMPLAUSIBLE), ("not a ciphertext row", NOT_CIPHERTEXT)):
        keys = [r[0] for r in rows if r[2] == cls]
        out += [f"{label}: {k}" for k in keys[:20]]
        if len(keys) > 20:
            out.append(f"{label}: and {len(keys) - 20} more")
    return "\n".join(out) + "\n"


def summary_facts(out: str) -> str:
    """scan's summary without the lines of the keys' check values and of the time taken."""
    return "".join(line + "\n" for line in out.splitlines()
                   if not line.startswith(("time: ", "key check value: ", "other key ", "report: ")))


def read_report(path):
    """A report file's rows as (key, class, reason), its header checked."""
    import csv
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows and rows[0] == ["key", "class", "reason"], rows[:1]
    return [tuple(r) for r in rows[1:]]


def check_scan(test, out: str, rows, report):
    """Holds scan's summary and its report file's rows against the rows (keys as given). The
    test of text may leave a short plausible value undecided, never an implausible one or
    another class."""
    counts = {}
    for line in out.splitlines():
        label, _, value = line.partition(": ")
        if label in SCAN_COUNTS:
            counts[label] = int(value)
    listed = {"undecided": [], "implausible": [], "not_ciphertext": []}
    for key, cls, _ in report:
        listed[cls].append(key)
    want = {c: [str(r[0]) for r in rows if r[2] == c] for c in (PLAUSIBLE, SHORT, IMPLAUSIBLE, NOT_CIPHERTEXT, NULL)}
    test.assertEqual(counts["rows"], len(rows), out)
    test.assertEqual(counts["shorter than 16 bytes"], len(want[SHORT]), out)
    test.assertEqual(counts["NULL"], len(want[NULL]), out)
    test.assertEqual(listed["implausible"], want[IMPLAUSIBLE], out)
    test.assertEqual(listed["not_ciphertext"], want[NOT_CIPHERTEXT], out)
    test.assertEqual(counts["implausible"], len(want[IMPLAUSIBLE]), out)
    test.assertEqual(counts["not a ciphertext"], len(want[NOT_CIPHERTEXT]), out)
    test.assertTrue(set(listed["undecided"]) <= set(want[PLAUSIBLE]), out)
    test.assertEqual(counts["plausible text"] + counts["undecided"], len(want[PLAUSIBLE]), out)


def left_alone(report, label="undecided"):
    """The keys that rekey's report file lists as left alone for `label`."""
    return {key for key, cls, _ in report if cls == label}


def check_rekeyed(test, rows, now, new: bytes, report):
    """Every plausible row is under the new key, but those that the report names as undecided
    (left alone as they were, in an input that holds rows of another key); every other row as
    it was. `rows` are keyed as `now` is (a dict, or a list in row order)."""
    undecided = left_alone(report)
    for i, row in enumerate(rows):
        key = row[0] if isinstance(now, dict) else i
        if row[2] == PLAUSIBLE and str(row[0]) not in undecided:
            test.assertEqual(now[key], encrypt(new, row[3]), f"row {row[0]}")
        else:
            test.assertEqual(now[key], row[1], f"row {row[0]}")


def rekeyed_value(row, new: bytes, undecided=frozenset()):
    """What the row's value must be after rekey: re-made under `new` if plausible (but for the
    keys left alone as undecided), else as it was."""
    key, value, cls, text = row
    return encrypt(new, text) if cls == PLAUSIBLE and str(key) not in undecided else value
