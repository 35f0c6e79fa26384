#!/usr/bin/env python3
"""Prints why each skipped test of the suite's last run skipped.

CTest itself says only "Skipped". The test command's first step writes its
results as JUnit XML; this, its second step, reads that file and prints one
line per skipped test with the reason the test gave: a GoogleTest test's
GTEST_SKIP message, a script's "SKIP: ..." line.

  skip_reasons.py JUNIT_FILE
Exit status 0, also when the file is missing (the suite was run without the
test preset).
"""

import sys
import xml.etree.ElementTree as ElementTree


def reason(output, fallback):
    lines = output.splitlines()
    for number, line in enumerate(lines):
        # GoogleTest: "FILE:LINE: Skipped", then the message up to the
        # "[  SKIPPED ]" line.
        if line.endswith(": Skipped"):
            message = []
            for following in lines[number + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                if following.strip():
                    message.append(following.strip())
            return " ".join(message) or "(no reason given)"
        if line.startswith("SKIP: "):
            return line[len("SKIP: "):]
    return fallback


def main():
    path = sys.argv[1]
    try:
        suite = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        print(f"no results of a suite run at {path}: run cmake --workflow --preset test")
        return 0
    skipped = 0
    for case in suite.iter("testcase"):
        marker = case.find("skipped")
        if marker is None:
            continue
        skipped += 1
        output = case.findtext("system-out") or ""
        print(f"skipped: {case.get('name')}: {reason(output, marker.get('message', ''))}")
    print(f"{skipped} of {suite.get('tests')} tests skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
