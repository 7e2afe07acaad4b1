#!/usr/bin/env bash
# Runs widl (the command and its arguments), then, when it wrote a type library (-t -o FILE),
# gives that library a fixed creation date: widl records the time of the run in it ("Created
# by WIDL version V at DATE"), which would make every build of the module differ. The date is
# SOURCE_DATE_EPOCH's (the commit's, as scripts/package.sh sets it), else 1 January 1970;
# it keeps its length, so nothing else in the library moves.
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
import re, sys, time
path, epoch = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
date = time.asctime(time.gmtime(epoch)).encode("ascii")
pattern = re.compile(rb"(Created by WIDL version [^\0]*? at )[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}")
fixed, count = pattern.subn(lambda m: m.group(1) + date, data)
if count != 1 or len(fixed) != len(data):
    sys.exit("widl-reproducible: cannot find the creation date in %s" % path)
open(path, "wb").write(fixed)
PYTHON
