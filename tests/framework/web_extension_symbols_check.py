#!/usr/bin/env python3
"""The page channel's module for WebKit's web process names no library it needs (see
src/framework/CMakeLists.txt): each function it calls must therefore be one that the web process
has loaded already, or the module fails in the web process with a symbol lookup error, which for a
lazily bound function comes only when it is first called. Fails naming the module's needed
libraries, if any, and each function that no library of the web process defines.

usage: web_extension_symbols_check.py MODULE WEB_PROCESS
"""

import subprocess
import sys


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def needed(path):
    return [line[line.index("[") + 1:line.rindex("]")]
            for line in run("readelf", "-d", "-W", path).splitlines() if "(NEEDED)" in line]


def dynamic_symbols(path, which):
    names = set()
    for line in run("nm", "-D", which, path).splitlines():
        fields = line.split()
        if not fields:
            continue
        kind, name = fields[-2], fields[-1]
        if which == "--undefined-only" and kind in ("w", "v"):
            continue  # weak: the module copes with its absence
        names.add(name.split("@")[0])
    return names


def loaded_libraries(program):
    libraries = []
    for line in run("ldd", program).splitlines():
        if "=>" in line:
            target = line.split("=>", 1)[1].split("(")[0].strip()
            if target.startswith("/"):
                libraries.append(target)
        elif line.strip().startswith("/"):
            libraries.append(line.split()[0])
    return libraries


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    module, web_process = sys.argv[1], sys.argv[2]
    failures = [f"{module} needs {library}" for library in needed(module)]
    wanted = dynamic_symbols(module, "--undefined-only")
    if not wanted:
        failures.append(f"{module} calls no function of the web process at all?")
    defined = dynamic_symbols(web_process, "--defined-only")
    for library in loaded_libraries(web_process):
        defined |= dynamic_symbols(library, "--defined-only")
    failures += [f"{module} calls {name}, which no library of {web_process} defines"
                 for name in sorted(wanted - defined)]
    for failure in failures:
        print(f"web_extension_symbols_check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
