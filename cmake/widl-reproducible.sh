#!/usr/bin/env bash
# Runs widl (the command and its arguments), then, when it wrote a type library (-t -o FILE),
# gives that library a fixed creation date: widl records the time of the run in it ("Created
# by WIDL version V at DATE", and the same time as a number), which would make every build of
# the module differ. The date is SOURCE_DATE_EPOCH's (the commit's, as scripts/package.sh sets
# it), else 1 January 1970; both keep their length, so nothing else in the library moves.
set -euo pipefail
"$@"
library=0 out= previous=
for argument in "$@"; do
  [ "$argument" = -t ] && library=1
  [ "$previous" = -o ] && out=$argument
  previous=$argument
done
[ "$library" = 1 ] && [ -n "$out" ] || exit 0
python3 - "$out" "${SOURCE_DATE_EPOCH:-0}" <<'PYTHON'
import re, struct, sys, time
path, epoch = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
pattern = re.compile(rb"(Created by WIDL version [^\0]*? at )([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})")
found = pattern.findall(data)
if len(found) != 1:
    sys.exit("widl-reproducible: cannot find the creation date in %s" % path)
# The same time as a number: a 4-byte value of type VT_UI4 (0x13) in the custom data.
when = int(time.mktime(time.strptime(found[0][1].decode("ascii"), "%a %b %d %H:%M:%S %Y")))
stamp = b"\x13\x00" + struct.pack("<I", when)
if data.count(stamp) != 1:
    sys.exit("widl-reproducible: cannot find the creation time in %s" % path)
fixed = pattern.sub(lambda m: m.group(1) + time.asctime(time.gmtime(epoch)).encode("ascii"), data)
fixed = fixed.replace(stamp, b"\x13\x00" + struct.pack("<I", epoch))
assert len(fixed) == len(data)
open(path, "wb").write(fixed)
PYTHON
