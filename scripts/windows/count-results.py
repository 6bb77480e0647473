#!/usr/bin/env python3
"""Adds up ctest's JUnit reports of the Windows leg and prints "N passed, M failed" (N and M count test programs
and shards, as ctest does)."""
import sys
import xml.etree.ElementTree as ET

passed = failed = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"{path}: no report ({error})", file=sys.stderr)
        failed += 1
        continue
    for case in root.iter("testcase"):
        if case.get("status") == "disabled" or case.find("skipped") is not None:
            continue
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        else:
            passed += 1
print(f"{passed} passed, {failed} failed")
