#!/usr/bin/env python3
"""Checks the shell-word cases against Python's shlex.split(text, comments=True, posix=True).

Where a case records a "shlex" result, shlex is known to differ from the POSIX shell, which
support::shell_words follows; the script then checks that shlex still gives that documented
result (and that it really differs), so the notes in the table stay true.
"""
import json
import pathlib
import shlex
import sys

CASES = pathlib.Path(__file__).with_name("shell_words_cases.json")


def shlex_result(text):
    try:
        return shlex.split(text, comments=True, posix=True)
    except ValueError:
        return None


def main():
    cases = json.loads(CASES.read_text(encoding="utf-8"))["cases"]
    failures = 0
    for case in cases:
        ours = case["words"]
        expected = case.get("shlex", ours)
        actual = shlex_result(case["text"])
        if actual != expected:
            failures += 1
            print(f"MISMATCH {case['text']!r}: shlex gives {actual!r}, table says {expected!r}")
        elif "shlex" in case and expected == ours:
            failures += 1
            print(f"STALE NOTE {case['text']!r}: shlex agrees with the shell now")
    print(f"{len(cases) - failures} of {len(cases)} cases agree with shlex as documented")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
