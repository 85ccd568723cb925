#!/usr/bin/env python3
"""The libraries the programs load on first use must not be linked: a program that names one in
its dynamic section maps and relocates it before main(), which is the start-up time that loading
it later saves. Fails naming each program and each such library it needs.

usage: lazy_libraries_check.py PROGRAM... -- LIBRARY...
"""

import subprocess
import sys


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    libraries = set()
    for line in out.splitlines():
        if "(NEEDED)" in line and "[" in line:
            libraries.add(line[line.index("[") + 1:line.rindex("]")])
    return libraries


def main():
    if "--" not in sys.argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    split = sys.argv.index("--")
    programs, libraries = sys.argv[1:split], set(sys.argv[split + 1:])
    failures = 0
    for program in programs:
        found = needed(program)
        if not found:
            print(f"lazy_libraries_check: {program} needs no library at all?", file=sys.stderr)
            failures += 1
        for library in sorted(found & libraries):
            print(f"lazy_libraries_check: {program} links {library}, which it loads on first use", file=sys.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
