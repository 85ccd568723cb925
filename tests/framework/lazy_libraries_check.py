#!/usr/bin/env python3
"""The libraries the programs load on first use must not be linked: a program that names one in
its dynamic section maps and relocates it before main(), which is the start-up time that loading
it later saves. Fails naming each program and each such library it needs.

usage: lazy_libraries_check.py --libraries LIST PROGRAM...

LIST is packaging/lazy-libraries (the list the Debian package declares too): one library a line,
its file name first; empty lines and lines starting with '#' are left out.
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


def listed_libraries(path):
    libraries = set()
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            words = line.split()
            if words and not words[0].startswith("#"):
                libraries.add(words[0])
    return libraries


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "--libraries":
        print(__doc__, file=sys.stderr)
        return 2
    libraries, programs = listed_libraries(sys.argv[2]), sys.argv[3:]
    if not libraries:
        print(f"lazy_libraries_check: {sys.argv[2]} lists no library", file=sys.stderr)
        return 1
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
