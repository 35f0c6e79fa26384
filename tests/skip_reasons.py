#!/usr/bin/env python3
"""Prints why each skipped test of the suite's run skipped.

CTest itself says only "Skipped". CTest runs this after every test run of
the build tree (CTestCustom.cmake), once it has printed its summary; the
test presets have it write its results as JUnit XML, and from that file this
prints one line per skipped test with the reason the test gave (a GoogleTest
test's GTEST_SKIP message, a script's "SKIP: ..." line), then the suite's
counts again, so that the run ends on them.

  skip_reasons.py JUNIT_FILE
Prints nothing when no test skipped, or when the file is missing or was
already reported on (a run that wrote no results, such as a plain ctest
without a preset). Exit status 0.
"""

import os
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


def fresh(path, stamp):
    """Whether the results at path are newer than the last report's stamp."""
    try:
        written = os.stat(path).st_mtime_ns
    except OSError:
        return False
    try:
        return written > os.stat(stamp).st_mtime_ns
    except OSError:
        return True


def main():
    path = sys.argv[1]
    stamp = path + ".reported"
    if not fresh(path, stamp):
        return 0
    try:
        suite = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return 0
    with open(stamp, "w"):
        pass
    reasons = []
    for case in suite.iter("testcase"):
        marker = case.find("skipped")
        if marker is not None:
            output = case.findtext("system-out") or ""
            reasons.append(f"  {case.get('name')}: {reason(output, marker.get('message', ''))}")
    if not reasons:
        return 0
    total = int(suite.get("tests", "0"))
    failed = int(suite.get("failures", "0")) + int(suite.get("errors", "0"))
    print("\nWhy they did not run:")
    print("\n".join(reasons))
    print(f"\n{total - failed - len(reasons)} tests passed, {failed} failed, "
          f"{len(reasons)} skipped, out of {total}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
