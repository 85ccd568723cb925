#!/usr/bin/env python3
"""The executable must not hand its copies of libstdc++'s polymorphic code to WebKit's libraries.

JavaScriptCore and WebKit define some libstdc++ template members as weak symbols. When the
executable exports the same symbols, the dynamic linker binds the libraries to the executable's
copies, and in a sanitizer build those copies are instrumented: UndefinedBehaviorSanitizer's vptr
check then runs on JSC's objects, which have no RTTI, and stops the process. The build hides
inline members (-fvisibility-inlines-hidden); this check fails when an exported symbol of the
executable that the libraries also define belongs to a class with virtual functions (the shared_ptr
control block) or is a vtable or type_info.

usage: shared_symbols_check.py EXECUTABLE LIBRARY...
"""

import subprocess
import sys


def dynamic_symbols(path, kinds):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in kinds:
            names.add(parts[2].split("@")[0])
    return names


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def main():
    exe, libraries = sys.argv[1], sys.argv[2:]
    exported = dynamic_symbols(exe, set("TWVuDBR"))
    if not exported:
        print(f"shared_symbols_check: {exe} exports no symbols at all?", file=sys.stderr)
        return 1
    failures = []
    for library in libraries:
        shared = sorted(exported & dynamic_symbols(library, set("WVu")))
        for name, readable in demangle(shared).items():
            if name.startswith(("_ZTV", "_ZTI")) or "_Sp_counted_base" in readable:
                failures.append(f"{library}: {readable}")
    for failure in failures:
        print(f"the executable's copy is bound by {failure}", file=sys.stderr)
    print(f"shared_symbols_check: {len(exported)} exported symbols, {len(failures)} polymorphic ones shared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
