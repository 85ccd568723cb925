#!/usr/bin/env python3
"""Whole-process start-up figures of velmora-desktop against a bare WebKitGTK window.

Reported in one run, over several rounds. Each figure pairs a launch of the shell with a launch
of the bare window (bench_bare_webview) in the same round, the two taking turns (the bare window
first in even rounds, the shell first in odd ones); every launch gets a fresh home and cache
folder, and each side, with its backend, has ended whole (every process of its tree gone) before
the other side starts. A figure is the median of the per-round ratios shell / bare with their
quartiles and range, beside each side's median, and the load average of the run:
  1. launch to the startup page's finished load: the shell (with a backend that only sleeps)
     against the bare window loading the same page from the ui/ folder (target: at most 1.05);
     and the shell with the demo bundle's Python backend starting beside the page, against the
     same round's bare window;
  2. with the demo bundle: launch to the dashboard's finished load, the backend's spawn, and the
     backend answering its readiness probe to the dashboard's load start (target: within one poll
     interval plus 50 ms);
  3. memory, as resident (VmRSS) and proportional (Pss, from /proc/<pid>/smaps_rollup: a page
     shared by n processes counts 1/n in each) set sizes, of the UI process (target: at most 1.10)
     and of the whole process tree (the UI process and WebKit's web and network processes, without
     the backend; target: at most 1.06):
       - showing the startup page: the shell with the sleeping backend against the bare window;
       - showing the demo dashboard: the shell with the demo bundle against the bare window that
         went from the startup page to the same dashboard (served by the demo bundle's backend,
         started for it alone) 300 ms after the startup page had loaded, as the shell's dashboard
         follows its startup page. The way there matters: after a change from a page that was
         shown, the UI process holds a second window-sized pixel buffer (4 MB of shared memory at
         1280x800), in the bare window as well.
  Proportional sizes also divide the pages shared with processes outside the tree (another
  program's WebKit processes, say), so on a busy machine they move with what else runs.

Run through bench/startup_figures.sh, which builds what is needed and gives this script a private
D-Bus session; this script starts its own Xvfb.

Where the shell's UI process differs from the bare window (resident pages, read from
/proc/<pid>/smaps):
  - about 5.5 MB with the dashboard: JavaScriptCore's library pages and more of its heap. WebKitGTK
    hands every script message of a page (the dashboard's bridge calls) and every result of
    webkit_web_view_evaluate_javascript to the UI process as a JSCValue, which starts a
    JavaScriptCore context here, even for an evaluation without a callback (a bare window that
    evaluates one "void 0" or takes one script message costs the same). The startup page asks the
    shell for its mode through the app scheme instead, and nothing is evaluated into it, so the
    startup page alone does not start it.
  - about 1.9 MB: the executable (its 1.5 MB of code is resident nearly whole: the kernel maps the
    neighbours of every page touched; dropping unreferenced sections saves only 50 KB of it).
  - about 1.5 MB with the demo bundle: libcrypto, whose load-time relocations touch its pages
    (788 KB of its tables, 392 KB of relocated data). It is loaded on first use, which with a
    packaged bundle is at start: the bundle's SHA-256 needs it.
  - about 0.5 MB: the status-bar icon without a StatusNotifier host (Xvfb has none): the indicator,
    its menu and the GtkStatusIcon fallback. With a host the fallback does not exist.
  - the rest: the async run time's threads, their stacks and malloc arenas, the heap of the
    context, the settings and the log.
libcurl's dependency chain (about 2.9 MB), libarchive and libsodium are loaded on an update's first
use of them only. The window icon and the indicator image are scaled down before they are handed
over (a 512-pixel window icon alone cost 1 MB here and 2 MB of _NET_WM_ICON in the X server), and
only the scaled window icon is kept. Blocks of 128 KiB and more are mapped on their own and handed
back when freed (glibc's moving threshold otherwise kept 1.5-2 MB of the start-up's freed
temporaries in the heap).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from datetime import datetime
from pathlib import Path

POLL_INTERVAL_MS = 300  # the readiness wait's default poll interval
# How often the desktop log is read while waiting for a line. The figure is the line's own time
# stamp, so the interval does not change it; reading less often keeps this script's load off the
# machine while the shell starts (the bare window's run waits on a pipe, at no cost).
LOG_POLL_S = 0.025
LOG_LINE = re.compile(r"^\[(?P<ts>[^\]]+)\] \[(?P<category>[a-z]+)\] (?P<message>.*)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, deadline_s, what, interval_s=0.002):
    end = time.monotonic() + deadline_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise SystemExit(f"startup_figures: timed out waiting for {what}")
        time.sleep(interval_s)


def process_start(pid):
    """The process's start time (clock ticks since boot), which tells it from a later one that
    got the same id; None when it has gone (or only waits to be collected)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int(re.search(r"^PPid:\s+(\d+)", (entry / "status").read_text(), re.M).group(1))
            except (OSError, AttributeError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def stop(process, grace_s=15):
    """Ends `process` (SIGTERM, then SIGKILL) and waits until every process of its tree, as it was
    when the stop began, has gone: the shell's backend, the guard and WebKit's helpers included,
    so that nothing of one side still runs while the other is measured."""
    tree = [(pid, process_start(pid)) for pid in descendants(process.pid)]
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace_s)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)

    def alive():
        return [(pid, start) for pid, start in tree if start is not None and process_start(pid) == start]
    end = time.monotonic() + grace_s
    while alive() and time.monotonic() < end:
        time.sleep(0.02)
    for pid, _ in alive():
        # Left behind by its parent (which has gone): ours to end, by its own id.
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    end = time.monotonic() + 5
    while alive() and time.monotonic() < end:
        time.sleep(0.02)
    if alive():
        raise SystemExit(f"startup_figures: processes {[pid for pid, _ in alive()]} outlived their side's run")


def memory_kib(pid):
    """(VmRSS, Pss) of one process in KiB; zeros when it has gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
        rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0, 0
    rss = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
    pss = re.search(r"^Pss:\s+(\d+) kB", rollup, re.M)
    return (int(rss.group(1)) if rss else 0), (int(pss.group(1)) if pss else 0)


def is_backend(pid):
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False
    return b"launch_backend.py" in cmdline or b"demo/backend.py" in cmdline


def memory_figures(pid):
    """The memory of the UI process `pid` and of its tree (with WebKit's web and network
    processes, without a backend): {"ui_rss", "ui_pss", "tree_rss", "tree_pss"} in KiB."""
    ui_rss, ui_pss = memory_kib(pid)
    tree_rss, tree_pss = ui_rss, ui_pss
    for child in descendants(pid):
        if not is_backend(child):
            rss, pss = memory_kib(child)
            tree_rss += rss
            tree_pss += pss
    return {"ui_rss": ui_rss, "ui_pss": ui_pss, "tree_rss": tree_rss, "tree_pss": tree_pss}


class Xvfb:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.display = ":" + pipe.readline().strip()


def base_env(scratch, display):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELMORA_") and not k.startswith("DASHBOARD_")}
    runtime = scratch / "runtime"
    runtime.mkdir(mode=0o700, parents=True)
    instance = scratch / "instance"
    instance.mkdir(mode=0o700, parents=True)
    for folder in ("home", "cache", "config", "data"):
        (scratch / folder).mkdir(parents=True)
    env.update({
        "DISPLAY": display, "HOME": str(scratch / "home"), "XDG_CACHE_HOME": str(scratch / "cache"),
        "XDG_CONFIG_HOME": str(scratch / "config"), "XDG_DATA_HOME": str(scratch / "data"),
        "XDG_RUNTIME_DIR": str(runtime), "VELMORA_DESKTOP_INSTANCE_DIR": str(instance),
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
    })
    env.pop("WAYLAND_DISPLAY", None)
    return env


def log_time(log_path, predicate):
    """Wall-clock seconds of the first desktop log line whose message satisfies `predicate`."""
    try:
        text = log_path.read_text(errors="replace")
    except FileNotFoundError:
        return None
    for line in text.splitlines():
        match = LOG_LINE.match(line)
        if match and predicate(match["message"]):
            return datetime.strptime(match["ts"], "%Y-%m-%d %H:%M:%S.%f %z").timestamp()
    return None


def run_bare(bare, ui_dir, display, settle_s, then=None):
    """One launch of the bare window: launch to load finished in ms, and its memory figures once
    the page has settled. With `then`, the window goes to that address after the startup page,
    and the figures are that page's."""
    with tempfile.TemporaryDirectory(prefix="velmora-bench-bare-") as scratch:
        env = base_env(Path(scratch), display)
        launched = time.time()
        process = subprocess.Popen([bare, ui_dir] + ([then] if then else []), env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            line = process.stdout.readline()
            if not line.startswith("load-finished "):
                raise SystemExit("startup_figures: the bare window reported no load")
            finished = int(line.split()[1]) / 1000.0
            time.sleep(settle_s)
            return {"page_ms": (finished - launched) * 1000.0, **memory_figures(process.pid)}
        finally:
            stop(process)


def probe_answers(port):
    """Whether the backend on `port` answers its readiness probe. Only a connection is tried
    until the port takes them, which the kernel refuses at once: a full request every 2 ms (a
    Python HTTP client here, a request thread and a log line in the backend) would load the
    machine while a page loads."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
    except OSError:
        return False
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/stat/start-time", timeout=0.5) as reply:
            return reply.status == 200
    except OSError:
        return False


def run_bare_dashboard(bare, ui_dir, resources, display, settle_s):
    """The bare window's memory on the demo dashboard: the demo bundle's backend is started as
    the shell starts it (its interpreter, entry script and WebUI folder, on a loopback port), the
    bare window goes from the startup page to the dashboard once the backend answers, and both
    have ended when this returns."""
    with tempfile.TemporaryDirectory(prefix="velmora-bench-bare-backend-") as scratch:
        scratch = Path(scratch)
        env = base_env(scratch, display)
        port = free_port()
        env.update({"DASHBOARD_HOST": "127.0.0.1", "DASHBOARD_PORT": str(port),
                    "VELMORA_WEBUI_DIR": str(resources / "webui")})
        backend_dir = resources / "backend"
        with open(scratch / "backend.log", "wb") as log:
            backend = subprocess.Popen([str(backend_dir / "python" / "bin" / "python3"),
                                        str(backend_dir / "launch_backend.py")],
                                       cwd=scratch, env=env, stdout=log, stderr=log)
        try:
            wait_for(lambda: probe_answers(port), 60, "the demo backend's probe answer", interval_s=0.02)
            # The dashboard's address in the shell's form: the backend serves the same document
            # whatever the identity pair says.
            return run_bare(bare, ui_dir, display, settle_s,
                            then=f"http://127.0.0.1:{port}/?velmora_bundle=bench")
        finally:
            stop(backend)


def run_shell(exe, display, settle_s, slow_backend):
    """One launch of the shell; it and its backend have ended when this returns.

    With `slow_backend`, a custom backend that answers only after the run keeps the startup page
    up for the memory figures. Otherwise the demo bundle starts, and the run also measures the
    time from the backend's first answer to its probe to the dashboard's load start, and the
    memory on the dashboard."""
    with tempfile.TemporaryDirectory(prefix="velmora-bench-shell-") as scratch:
        scratch = Path(scratch)
        env = base_env(scratch, display)
        port = free_port()
        root = scratch / "root"
        env.update({"VELMORA_ROOT": str(root), "VELMORA_BACKEND_URL": f"http://127.0.0.1:{port}/",
                    "DASHBOARD_PORT": str(port)})
        if slow_backend:
            demo = Path(__file__).resolve().parent.parent / "demo" / "backend.py"
            env["VELMORA_BACKEND_CMD"] = f"{sys.executable} {demo} --startup-delay-ms 120000"
            env["VELMORA_BACKEND_TIMEOUT_MS"] = "300000"
        log_path = root / "logs" / "desktop.log"
        stderr_path = scratch / "desktop.stderr"
        launched = time.time()
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            return measure_shell(process, port, log_path, launched, settle_s, slow_backend)
        except SystemExit:
            print(f"startup_figures: velmora-desktop exit status {process.poll()}", file=sys.stderr)
            for path in (log_path, stderr_path):
                if path.is_file():
                    print(f"--- {path.name}\n{path.read_text(errors='replace')[-4000:]}", file=sys.stderr)
            raise
        finally:
            stop(process)


def measure_shell(process, port, log_path, launched, settle_s, slow_backend):
    if slow_backend:
        startup_page = wait_for(
            lambda: log_time(log_path, lambda m: m == "page-load finished: app://localhost/index.html"),
            60, "the startup page's load", interval_s=LOG_POLL_S)
        time.sleep(settle_s)
        return {"page_ms": (startup_page - launched) * 1000.0, **memory_figures(process.pid)}

    probe_answered = wait_for(lambda: time.time() if probe_answers(port) else None, 60,
                              "the backend's probe answer")
    spawned = log_time(log_path, lambda m: m.startswith("spawned backend: "))
    # The dashboard's load start as the backend sees it: the web view's request for the document
    # with the identity pair (the shell's own requests never carry it). Watched every 2 ms.
    backend_log = log_path.parent / "backend.log"

    def document_requested():
        try:
            text = backend_log.read_text(errors="replace")
        except FileNotFoundError:
            return None
        return time.time() if '"GET /?velmora_bundle=' in text else None
    dashboard = wait_for(document_requested, 60, "the dashboard's document request")
    dashboard_loaded = wait_for(
        lambda: log_time(log_path, lambda m: m.startswith("page-load finished: http://127.0.0.1:")
                         and "velmora_bundle=" in m),
        60, "the dashboard's load", interval_s=LOG_POLL_S)
    # When the backend is ready before the startup page has loaded, the dashboard replaces it and
    # the startup page never finishes: that launch has no startup-page figure.
    startup_page = log_time(log_path, lambda m: m == "page-load finished: app://localhost/index.html")
    time.sleep(settle_s)
    return {"probe_to_dashboard_ms": (dashboard - probe_answered) * 1000.0,
            "page_ms": (startup_page - launched) * 1000.0 if startup_page else None,
            "spawn_ms": (spawned - launched) * 1000.0 if spawned else float("nan"),
            "dashboard_loaded_ms": (dashboard_loaded - launched) * 1000.0,
            **memory_figures(process.pid)}


def summary(values, unit="ms"):
    values = sorted(values)
    return (f"median {statistics.median(values):9.1f} {unit}  "
            f"(min {values[0]:.1f}, max {values[-1]:.1f}, n={len(values)})")


def quartiles(values):
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def ratio_summary(ours, reference, limit):
    """The median of the per-round ratios ours / reference, their quartiles and range, and the
    verdict against `limit` (none when it is None). Rounds where a side has no figure are left out."""
    pairs = [a / b for a, b in zip(ours, reference) if a is not None and b]
    if not pairs:
        return "no rounds with both figures"
    median = statistics.median(pairs)
    low, high = quartiles(pairs)
    verdict = ""
    if limit is not None:
        verdict = f"; target <= {limit}: {'met' if median <= limit else 'NOT met'}"
    return (f"{median:.3f} (quartiles {low:.3f}-{high:.3f}, range {min(pairs):.3f}-{max(pairs):.3f}, "
            f"{len(pairs)} rounds){verdict}")


def in_turns(round_index, first, second):
    """Runs `first` then `second` in even rounds and the other way round in odd ones; their
    results in the order given."""
    if round_index % 2 == 0:
        a = first()
        return a, second()
    b = second()
    return first(), b


def print_memory(title, shell, bare, ui_limit, tree_limit):
    print(title)
    for key, what, limit in (("ui_rss", "UI process, RSS ", ui_limit), ("ui_pss", "UI process, PSS ", ui_limit),
                             ("tree_rss", "process tree, RSS", tree_limit),
                             ("tree_pss", "process tree, PSS", tree_limit)):
        ours = [run[key] for run in shell]
        reference = [run[key] for run in bare]
        print(f"  {what}  bare window     {summary(reference, 'KiB')}")
        print(f"  {what}  velmora-desktop {summary(ours, 'KiB')}")
        print(f"  {what}  ratio per round {ratio_summary(ours, reference, limit)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--ui", required=True, help="the startup page's folder")
    parser.add_argument("--resources", default=None,
                        help="the demo bundle's folder (default: resources beside the executable's folder)")
    parser.add_argument("--runs", type=int, default=7, help="rounds")
    parser.add_argument("--settle", type=float, default=1.5,
                        help="seconds to let a loaded page settle before reading memory")
    args = parser.parse_args()
    for tool in ("Xvfb",):
        if shutil.which(tool) is None:
            raise SystemExit(f"startup_figures: {tool} is missing")
    resources = Path(args.resources) if args.resources else Path(args.exe).resolve().parent.parent / "resources"
    if not (resources / "backend" / "launch_backend.py").is_file():
        raise SystemExit(f"startup_figures: no demo bundle in {resources} (give --resources)")

    x = Xvfb()
    try:
        # One discarded launch of each warms the file cache for both.
        run_bare(args.bare, args.ui, x.display, 0)
        run_shell(args.exe, x.display, 0, slow_backend=True)
        run_bare_dashboard(args.bare, args.ui, resources, x.display, 0)
        run_shell(args.exe, x.display, 0, slow_backend=False)

        bare_page, shell_page, shell_demo, bare_dashboard = [], [], [], []
        loads = [os.getloadavg()[0]]
        for round_index in range(args.runs):
            bare, shell = in_turns(round_index,
                                   lambda: run_bare(args.bare, args.ui, x.display, args.settle),
                                   lambda: run_shell(args.exe, x.display, args.settle, slow_backend=True))
            bare_page.append(bare), shell_page.append(shell)
            # The shell first where the startup page's pair ended with the bare window.
            demo, bare = in_turns(round_index + 1,
                                  lambda: run_shell(args.exe, x.display, args.settle, slow_backend=False),
                                  lambda: run_bare_dashboard(args.bare, args.ui, resources, x.display, args.settle))
            shell_demo.append(demo), bare_dashboard.append(bare)
            loads.append(os.getloadavg()[0])
    finally:
        stop(x.process)

    bare_ms = [run["page_ms"] for run in bare_page]
    limit = POLL_INTERVAL_MS + 50
    probe_ms = [run["probe_to_dashboard_ms"] for run in shell_demo]
    print(f"{args.runs} rounds; in each, the shell and the bare window take turns, and each side has ended whole"
          " before the other starts")
    print("Launch to the startup page's finished load")
    print(f"  bare WebKitGTK window          {summary(bare_ms)}")
    print(f"  velmora-desktop, idle backend  {summary([run['page_ms'] for run in shell_page])}")
    print(f"  ratio per round, idle backend  "
          f"{ratio_summary([run['page_ms'] for run in shell_page], bare_ms, 1.05)}")
    demo_page = [run["page_ms"] for run in shell_demo]
    shown = [ms for ms in demo_page if ms is not None]
    if shown:
        print(f"  velmora-desktop, demo backend  {summary(shown)}")
        print(f"  ratio per round, demo backend  {ratio_summary(demo_page, bare_ms, 1.05)}")
    if len(shown) < len(demo_page):
        print(f"  the dashboard replaced the startup page before it had loaded in "
              f"{len(demo_page) - len(shown)} of {len(demo_page)} demo launches")
    print("The demo bundle, from launch")
    print(f"  backend spawned                {summary([run['spawn_ms'] for run in shell_demo])}")
    print(f"  dashboard's load finished      {summary([run['dashboard_loaded_ms'] for run in shell_demo])}")
    print("Backend answering its probe to the dashboard's load start (demo bundle; the start as the"
          " backend sees the document request)")
    print(f"  velmora-desktop                {summary(probe_ms)}")
    print(f"  limit (poll {POLL_INTERVAL_MS} ms + 50 ms)      {limit} ms: "
          f"{'met' if max(probe_ms) <= limit else 'NOT met'} by every run")
    print_memory("Memory with the startup page shown (the shell with a backend that only sleeps)",
                 shell_page, bare_page, 1.10, 1.06)
    print_memory("Memory with the demo dashboard shown, reached from the startup page (the bare window's"
                 " dashboard served by a backend of its own)", shell_demo, bare_dashboard, 1.10, 1.06)
    print(f"Load average (1 min) during the run: {loads[0]:.1f} at the start, {loads[-1]:.1f} at the end, "
          f"{min(loads):.1f}-{max(loads):.1f} between rounds, on {os.cpu_count()} CPUs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
