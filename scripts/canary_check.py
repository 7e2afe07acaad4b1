#!/usr/bin/env python3
"""Part of the canary stage (canary.sh): reads ctest's JSON list of the tests of a label on
standard input and ctest's JUnit results of a run against a broken product, and exits 1
unless every test of the label was run and failed.

usage: ctest -L LABEL --show-only=json-v1 | canary_check.py JUNIT LABEL
"""
import json
import sys
import xml.etree.ElementTree as ET

junit, label = sys.argv[1], sys.argv[2]
labelled = {test["name"] for test in json.load(sys.stdin)["tests"]
            if any(p["name"] == "LABELS" and label in p["value"] for p in test.get("properties", []))}
outcomes = {case.get("name"): case.get("status") for case in ET.parse(junit).getroot().iter("testcase")}
if not labelled:
    print("canary: no test has the label %s" % label)
    sys.exit(1)
survivors = sorted(name for name in labelled if outcomes.get(name) != "fail")
for name in survivors:
    print("canary: %s against the broken product: %s" % (outcomes.get(name, "not run"), name))
print("canary: %d of %d tests labelled %s failed against the broken product" % (
    len(labelled) - len(survivors), len(labelled), label))
sys.exit(1 if survivors else 0)
