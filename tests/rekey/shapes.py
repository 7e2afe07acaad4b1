"""The shapes of tables that velmora rekey meets, one case each: the table (for each
database where it differs; a database missing from a dict has no such table), its rows,
the command's arguments and the end that the run must reach:

- REKEYED: exit status 0, every value now under the new key exactly once (it decrypts
  under the new key to its text), short values and NULL as they were, every other column
  as it was; a second run changes nothing and exits 0;
- a refusal's exit status: the tables exactly as they were and, for status 2, no progress
  table in the database; stderr holds what the case says (patterns, re.search).

shapes_test.py runs every case on SQLite and on PostgreSQL. In every table the re-keyed
column is the last of the columns named."""
import string
import uuid
from dataclasses import dataclass
from typing import Callable

import oracle

REKEYED = "rekeyed"
SIZES = (0, 3, 15, 16, 17, 31, 48, 100, 300)
# A key refused: the message ends with these words and says what to do instead: the key the
# table has, or a statement that gives it one (a key, a unique index, NOT NULL).
KEY_REFUSED = (r"nothing was written\s*$",
               r"(?i)(ALTER TABLE\b.*\bADD\b|CREATE UNIQUE INDEX|ALTER COLUMN .* SET NOT NULL|NOT NULL|"
               r"the table's key is )")
NOTHING_WRITTEN = (r"nothing was written\s*$",)


@dataclass(frozen=True)
class Text:
    """A value of the re-keyed column: this text enciphered under the old key (under="new":
    already under the new one; "other": under a key that is neither)."""
    text: bytes
    under: str = "old"


@dataclass
class Rows:
    table: str      # as SQL, quoted where needed
    columns: str    # as SQL, in the order of the rows' fields, the re-keyed column last
    make: Callable  # rng -> [tuple]; the re-keyed column holds Text or None


@dataclass
class Shape:
    name: str
    create: object              # SQL, or {dialect: SQL}
    rows: object                # [Rows] (or {dialect: [Rows]}): the first is the table the run works on
    args: list                  # after --connect: --table, --column and the rest
    end: object = REKEYED       # or the exit status of a refusal
    says: object = ()           # patterns that stderr holds, or {dialect: patterns}
    pad: int = 0                # values blank-padded to this width (CHAR(n)), compared without the blanks
    connect: str = ""           # "mistyped": a database file name that does not exist
    scan_too: bool = False      # scan is refused the same way
    probe: object = None        # {dialect: (sql, check(rows) -> None, or what is wrong)}

    def has(self, dialect):
        return not isinstance(self.create, dict) or dialect in self.create

    @staticmethod
    def pick(value, dialect, empty=""):
        return value.get(dialect, empty) if isinstance(value, dict) else value


def texts(rng, count, nulls=0.1, sizes=SIZES, under="old"):
    """`count` values of the re-keyed column: texts of the given sizes, some NULL."""
    return [None if rng.random() < nulls else Text(oracle.random_text(rng, 1252, rng.choice(sizes)), under)
            for _ in range(count)]


def keyed(keys, **options):
    """Rows (key fields..., value) for these keys; a key is a value or a tuple of values."""
    def make(rng):
        return [(*(k if isinstance(k, tuple) else (k,)), v) for k, v in zip(keys, texts(rng, len(keys), **options))]
    return make


def plain(table, count=30, **options):
    return Rows(table, "id, secret", keyed(list(range(1, count + 1)), **options))


def by(*key, table="t", more=()):
    """The arguments for the column `secret` of `table`, with --key-column when given."""
    return ["--table", table, "--column", "secret", *(["--key-column", ",".join(key)] if key else []), *more]


def already_new_third(rng):
    values = texts(rng, 45, sizes=(0, 3, 15, 48, 100, 300))
    return [(i, Text(v.text, "new") if v and i % 3 == 0 else v) for i, v in enumerate(values, 1)]


def unique_ciphertexts(rng):
    """Values long enough to be enciphered, all different (the column is its own key, with a
    UNIQUE constraint): a text drawn again is drawn anew, since short random texts of words
    meet now and then (a word that overruns 16 bytes leaves its "x" fill)."""
    seen, rows = set(), []
    while len(rows) < 30:
        text = oracle.random_text(rng, 1252, rng.choice((16, 40, 100)))
        if text not in seen:
            seen.add(text)
            rows.append((len(rows) + 1, Text(text)))
    return rows


def uuid_keys(rng):
    return keyed([str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(30)])(rng)


def t40001_attempts(rows):
    attempts = int(rows[0][0])
    return None if attempts <= 2 else f"the failing update was tried {attempts} times"


INTEGER_TABLE = "CREATE TABLE t (id INTEGER PRIMARY KEY, secret TEXT, note TEXT DEFAULT 'n')"
COMPOSITE_TABLE = "CREATE TABLE t (a INTEGER NOT NULL, b VARCHAR(10) NOT NULL, secret TEXT, PRIMARY KEY (a, b))"
COMPOSITE_KEYS = [(a, b) for a in (1, 2, 3, 10) for b in ("x", "y", "10", "9", "Z", "")]
KEY_HOLDS_COLUMN = "CREATE TABLE t (id INTEGER NOT NULL, secret TEXT NOT NULL, PRIMARY KEY (id, secret))"
TEXT_KEYS = ["", " ", "a", "A", "a ", "O'Brien", 'say "hi"', "back\\slash", "50%", "_x", "ä", "z", "ключ", "鍵",
             "key 🔑", "tab\tkey", "line\nbreak", "~"]
COLLATED_KEYS = ["apple", "Banana", "cherry", "Date", "elder", "Fig", "grape", "Honeydew", "iris", "Jujube", "kiwi",
                 "Lime", "mango", "Nectarine", "olive", "Peach"]
CHAR_KEYS = ["A1", "A10", "A2", "B 2", "b", "Z", "zz  z", "12345678901"] + [c * 3 for c in string.ascii_letters[:20]]
LONG_KEYS = ["k" * 300 + f"{i:04d}" for i in range(12)] + ["x" * 996 + f"{i:04d}" for i in range(12)] + ["a", "b"]
INT64_KEYS = [-2 ** 63, -2 ** 63 + 1, -2 ** 31 - 1, -2 ** 31, -7, -1, 0, 1, 9, 10, 99, 100, 2 ** 31 - 1, 2 ** 31,
              2 ** 32, 2 ** 53, 2 ** 53 + 1, 2 ** 62, 2 ** 63 - 2, 2 ** 63 - 1]
# Integers and texts in one SQLite column without a type: 1 and '1' are two keys.
TYPELESS_KEYS = list(range(1, 16)) + ["1", "2", "10", "9", "a", "B", "007"]
NUMERIC_KEYS = ["-12345678901234567890.123", "-1", "-0.5", "0", "0.0001", "0.1", "0.10001", "1.10", "1.2", "2",
                "10", "10.000000000000000000001", "99999999999999999999.99"]
TIMESTAMP_KEYS = (["0001-01-01 00:00:00", "1969-12-31 23:59:59.999999", "1970-01-01 00:00:00", "2000-02-29 12:00:00"]
                  + [f"2024-06-01 12:00:00.00000{i}" for i in range(1, 10)]
                  + [f"2024-06-01 12:00:00.{i:03d}" for i in range(1, 10)]
                  + ["2038-01-19 03:14:08", "9999-12-31 23:59:59"])
BYTEA_KEYS = [b"", b"\x00", b"\x00\x00", b"\x00\x01", b"\x01", b"\x7f", b"\x80", b"\xff", b"\xff\x00", b"\xff\xff",
              b"a", b"A", b"a\x00b", bytes(range(256)), b"\xfe" * 300]
FLOAT_KEYS = [i / 3 for i in range(1, 31)] + [1e300, -2.5e-300, 0.1 + 0.2]
T40001 = {
    "sqlite": "CREATE TABLE t40001 (id INTEGER PRIMARY KEY, secret TEXT);"
              "CREATE TRIGGER t40001_refuses BEFORE UPDATE ON t40001"
              " BEGIN SELECT RAISE(ABORT, 'cannot write to t40001 now'); END",
    # The sequence counts the tries: it is not undone with the transaction.
    "postgres": "CREATE TABLE t40001 (id INTEGER PRIMARY KEY, secret TEXT);"
                "CREATE SEQUENCE t40001_attempts;"
                "CREATE FUNCTION t40001_refuses() RETURNS trigger AS $$ BEGIN"
                " PERFORM nextval('t40001_attempts'); RAISE EXCEPTION 'cannot write to t40001 now'; END $$"
                " LANGUAGE plpgsql;"
                "CREATE TRIGGER t40001_refuses BEFORE UPDATE ON t40001 FOR EACH ROW EXECUTE FUNCTION t40001_refuses()",
}
PARTITIONED = ("CREATE TABLE t (region INTEGER NOT NULL, id INTEGER NOT NULL, secret TEXT, PRIMARY KEY (region, id))"
               " PARTITION BY LIST (region);"
               "CREATE TABLE t_1 PARTITION OF t FOR VALUES IN (1); CREATE TABLE t_2 PARTITION OF t FOR VALUES IN (2)")
MIXED_CASE = 'CREATE TABLE "Customer Cards" ("Card Id" INTEGER PRIMARY KEY, "Card Number" TEXT)'
MIXED_CASE_ROWS = Rows('"Customer Cards"', '"Card Id", "Card Number"', keyed(list(range(1, 31))))

SHAPES = [
    Shape("integer primary key, --key-column", INTEGER_TABLE, [plain("t")], by("id")),
    Shape("integer primary key found without --key-column", INTEGER_TABLE, [plain("t")], by()),
    Shape("an empty table", INTEGER_TABLE, [plain("t", count=0)], by("id")),
    # Values long enough to tell the keys apart (a shorter one under the new key may be undecided).
    Shape("a third of the values already under the new key", INTEGER_TABLE,
          [Rows("t", "id, secret", already_new_third)], by("id")),

    # Keys that do not identify one row for the whole run.
    Shape("UNIQUE key with some NULL keys", "CREATE TABLE t (id INTEGER UNIQUE, secret TEXT)",
          [Rows("t", "id, secret", keyed(list(range(1, 25)) + [None] * 6))], by("id"), end=2, says=KEY_REFUSED),
    Shape("--jobs 4 on a mostly NULL unique key", {"postgres": "CREATE TABLE t (id INTEGER UNIQUE, secret TEXT)"},
          [Rows("t", "id, secret", keyed(list(range(1, 9)) + [None] * 32))], by("id", more=["--jobs", "4"]),
          end=2, says=KEY_REFUSED),
    Shape("text UNIQUE key with NULLs, a batch ending on a NULL",
          "CREATE TABLE t (code VARCHAR(20) UNIQUE, secret TEXT)",
          [Rows("t", "code, secret", keyed([f"c{i:02d}" for i in range(10)] + [None] * 4))],
          by("code", more=["--batch", "3"]), end=2, says=KEY_REFUSED),
    Shape("SQLite INT PRIMARY KEY that lets NULL in, with NULL keys",
          {"sqlite": "CREATE TABLE t (id INT PRIMARY KEY, secret TEXT)"},
          [Rows("t", "id, secret", keyed(list(range(1, 21)) + [None] * 3))], by("id"), end=2, says=KEY_REFUSED),
    Shape("--key-column is the re-keyed column", "CREATE TABLE t (id INTEGER PRIMARY KEY, secret TEXT NOT NULL UNIQUE)",
          [Rows("t", "id, secret", unique_ciphertexts)], by("secret"), end=2, says=KEY_REFUSED),
    Shape("primary key that holds the re-keyed column, found", KEY_HOLDS_COLUMN,
          [Rows("t", "id, secret", unique_ciphertexts)], by(), end=2, says=KEY_REFUSED),
    Shape("primary key that holds the re-keyed column, --key-column id,secret", KEY_HOLDS_COLUMN,
          [Rows("t", "id, secret", unique_ciphertexts)], by("id", "secret"), end=2, says=KEY_REFUSED),
    Shape("PostgreSQL ctid as key", {"postgres": INTEGER_TABLE}, [plain("t")], by("ctid"), end=2, says=KEY_REFUSED),
    Shape("SQLite rowid of a table without INTEGER PRIMARY KEY", {"sqlite": "CREATE TABLE t (code TEXT, secret TEXT)"},
          [Rows("t", "code, secret", keyed([f"c{i}" for i in range(30)]))], by("rowid"), end=2, says=KEY_REFUSED),
    Shape("no primary key and no --key-column", "CREATE TABLE t (id INTEGER, secret TEXT)", [plain("t")], by(),
          end=2, says=KEY_REFUSED),
    Shape("key column that is not unique",
          "CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, secret TEXT); CREATE INDEX t_grp ON t (grp)",
          [Rows("t", "id, grp, secret", keyed([(i, i // 3) for i in range(1, 31)]))], by("grp"), end=2,
          says=KEY_REFUSED),
    Shape("partial unique index",
          "CREATE TABLE t (id INTEGER PRIMARY KEY, code INTEGER NOT NULL, secret TEXT);"
          "CREATE UNIQUE INDEX t_code ON t (code) WHERE code > 0",
          [Rows("t", "id, code, secret", keyed([(i, 100 + i) for i in range(1, 31)]))], by("code"), end=2,
          says=KEY_REFUSED),
    Shape("unique index on an expression",
          "CREATE TABLE t (id INTEGER PRIMARY KEY, code VARCHAR(20) NOT NULL, secret TEXT);"
          "CREATE UNIQUE INDEX t_code ON t (lower(code))",
          [Rows("t", "id, code, secret", keyed([(i, f"Code{i}") for i in range(1, 31)]))], by("code"), end=2,
          says=KEY_REFUSED),
    Shape("floating-point primary key",
          {"sqlite": "CREATE TABLE t (id REAL PRIMARY KEY NOT NULL, secret TEXT)",
           "postgres": "CREATE TABLE t (id DOUBLE PRECISION PRIMARY KEY, secret TEXT)"},
          [Rows("t", "id, secret", keyed(FLOAT_KEYS))], by("id"), end=2, says=KEY_REFUSED),
    Shape("a view", INTEGER_TABLE + "; CREATE VIEW v AS SELECT id, secret FROM t", [plain("t")], by("id", table="v"),
          end=2, says=NOTHING_WRITTEN),

    # Keys that do, of many types.
    Shape("unique NOT NULL text key beside the primary key, --key-column",
          "CREATE TABLE t (id INTEGER PRIMARY KEY, code VARCHAR(20) NOT NULL UNIQUE, secret TEXT)",
          [Rows("t", "id, code, secret", keyed([(i, f"{i * 7 % 31:x}") for i in range(1, 31)]))], by("code")),
    Shape("SQLite key column without a type, unique NOT NULL index",
          {"sqlite": "CREATE TABLE t (id NOT NULL, secret TEXT); CREATE UNIQUE INDEX t_id ON t (id)"},
          [plain("t")], by("id")),
    Shape("SQLite key column without a type, PRIMARY KEY NOT NULL",
          {"sqlite": "CREATE TABLE t (id PRIMARY KEY NOT NULL, secret TEXT)"}, [plain("t")], by("id")),
    Shape("SQLite key column without a type holding integers and texts",
          {"sqlite": "CREATE TABLE t (id PRIMARY KEY NOT NULL, secret TEXT)"},
          [Rows("t", "id, secret", keyed(TYPELESS_KEYS))], by("id")),
    Shape("integer keys in a text key column ('10' before '9')",
          {"sqlite": "CREATE TABLE t (id TEXT PRIMARY KEY NOT NULL, secret TEXT)",
           "postgres": "CREATE TABLE t (id VARCHAR(12) PRIMARY KEY, secret TEXT)"},
          [plain("t")], by("id")),
    Shape("text keys with quotes, backslashes, blanks, other scripts and the empty text",
          "CREATE TABLE t (code VARCHAR(40) PRIMARY KEY NOT NULL, secret TEXT)",
          [Rows("t", "code, secret", keyed(TEXT_KEYS))], by("code")),
    Shape("text key in a collation other than byte order (SQLite NOCASE, PostgreSQL ICU)",
          {"sqlite": "CREATE TABLE t (code TEXT COLLATE NOCASE PRIMARY KEY NOT NULL, secret TEXT)",
           "postgres": 'CREATE TABLE t (code TEXT COLLATE "und-x-icu" PRIMARY KEY, secret TEXT)'},
          [Rows("t", "code, secret", keyed(COLLATED_KEYS))], by("code", more=["--batch", "3"])),
    Shape("CHAR(12) primary key", "CREATE TABLE t (code CHAR(12) PRIMARY KEY NOT NULL, secret TEXT)",
          [Rows("t", "code, secret", keyed(CHAR_KEYS))], by("code")),
    Shape("keys longer than 255 characters", "CREATE TABLE t (code VARCHAR(1200) PRIMARY KEY NOT NULL, secret TEXT)",
          [Rows("t", "code, secret", keyed(LONG_KEYS))], by("code")),
    Shape("negative and 64-bit integer keys near the limits",
          {"sqlite": "CREATE TABLE t (id INTEGER PRIMARY KEY, secret TEXT)",
           "postgres": "CREATE TABLE t (id BIGINT PRIMARY KEY, secret TEXT)"},
          [Rows("t", "id, secret", keyed(INT64_KEYS))], by("id")),
    Shape("numeric key", {"postgres": "CREATE TABLE t (id NUMERIC PRIMARY KEY, secret TEXT)"},
          [Rows("t", "id, secret", keyed(NUMERIC_KEYS))], by("id")),
    Shape("decimal(12,4) key", {"postgres": "CREATE TABLE t (id DECIMAL(12, 4) PRIMARY KEY, secret TEXT)"},
          [Rows("t", "id, secret", keyed([f"{i * 0.0125 - 0.1:.4f}" for i in range(30)]))], by("id")),
    Shape("timestamp key to the microsecond", {"postgres": "CREATE TABLE t (at TIMESTAMP PRIMARY KEY, secret TEXT)"},
          [Rows("t", "at, secret", keyed(TIMESTAMP_KEYS))], by("at")),
    Shape("bytea key", {"postgres": "CREATE TABLE t (code BYTEA PRIMARY KEY, secret TEXT)"},
          [Rows("t", "code, secret", keyed(BYTEA_KEYS))], by("code")),
    Shape("uuid key", {"postgres": "CREATE TABLE t (id UUID PRIMARY KEY, secret TEXT)"},
          [Rows("t", "id, secret", uuid_keys)], by("id")),
    Shape("composite primary key, --key-column a,b", COMPOSITE_TABLE,
          [Rows("t", "a, b, secret", keyed(COMPOSITE_KEYS))], by("a", "b")),
    Shape("composite primary key found without --key-column", COMPOSITE_TABLE,
          [Rows("t", "a, b, secret", keyed(COMPOSITE_KEYS))], by()),
    Shape("SQLite WITHOUT ROWID table", {"sqlite": "CREATE TABLE t (code TEXT PRIMARY KEY, secret TEXT) WITHOUT ROWID"},
          [Rows("t", "code, secret", keyed([f"c{i * 37 % 101}" for i in range(30)]))], by("code")),
    Shape("partitioned table, its primary key found", {"postgres": PARTITIONED},
          [Rows("t", "region, id, secret", keyed([(1 + i % 2, i) for i in range(30)]))], by()),

    # Names as the catalog holds them.
    Shape("mixed-case names with spaces",
          {"sqlite": MIXED_CASE,
           # beside it a table whose names differ only in case
           "postgres": MIXED_CASE + ';CREATE TABLE "customer cards" ("card id" INTEGER PRIMARY KEY,'
                                    ' "card number" TEXT)'},
          {"sqlite": [MIXED_CASE_ROWS],
           "postgres": [MIXED_CASE_ROWS,
                        Rows('"customer cards"', '"card id", "card number"', keyed(list(range(1, 31))))]},
          ["--table", "Customer Cards", "--column", "Card Number", "--key-column", "Card Id"]),
    Shape("names that are reserved words", 'CREATE TABLE "order" ("user" INTEGER PRIMARY KEY, "select" VARCHAR(500))',
          [Rows('"order"', '"user", "select"', keyed(list(range(1, 31))))],
          ["--table", "order", "--column", "select", "--key-column", "user"]),
    Shape("schema.table beside a table of that name in another schema",
          {"postgres": "CREATE SCHEMA billing; CREATE TABLE billing.cards (id INTEGER PRIMARY KEY, secret TEXT);"
                       "CREATE TABLE public.cards (code TEXT PRIMARY KEY, secret TEXT)"},
          [Rows("billing.cards", "id, secret", keyed(list(range(1, 31)))),
           Rows("public.cards", "code, secret", keyed([f"p{i}" for i in range(30)]))],
          by("id", table="billing.cards")),

    # Column types that pad.
    Shape("CHAR(80) ciphertext column", "CREATE TABLE t (id INTEGER PRIMARY KEY, secret CHAR(80))",
          [plain("t", sizes=(0, 3, 15, 16, 17, 40, 57, 60))], by("id"), pad=80),

    # Refusals that are not about the key, and a failure.
    Shape("a table that does not exist", INTEGER_TABLE, [plain("t")], by("id", table="missing"), end=2,
          scan_too=True),
    Shape("a column that does not exist", INTEGER_TABLE, [plain("t")],
          ["--table", "t", "--column", "missing", "--key-column", "id"], end=2, scan_too=True),
    Shape("a key column that does not exist", INTEGER_TABLE, [plain("t")], by("missing"), end=2, scan_too=True),
    Shape("a mistyped SQLite file name", {"sqlite": INTEGER_TABLE}, [plain("t")], by("id"), end=2,
          connect="mistyped", scan_too=True),
    Shape("a wrong old key with --allow-implausible", INTEGER_TABLE,
          [Rows("t", "id, secret", keyed(list(range(1, 301)), nulls=0, sizes=(40,), under="other"))],
          by("id", more=["--allow-implausible", "--batch", "50"]), end=5, says=(r"velmora scan",)),
    Shape("an update that fails with an error naming t40001", T40001,
          [plain("t40001", nulls=0, sizes=(16, 40, 100))], by("id", table="t40001"), end=1,
          says={"sqlite": (r"cannot write to t40001 now", r"\bHY000\b"),
                "postgres": (r"cannot write to t40001 now", r"\bP0001\b")},
          probe={"postgres": ("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM t40001_attempts",
                              t40001_attempts)}),
]
