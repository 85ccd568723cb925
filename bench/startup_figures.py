#!/usr/bin/env python3
"""Whole-process start-up figures of velmora-desktop against a bare WebKitGTK window.

Reported in one run, each over several launches taken in turns (bare window, shell with a backend
that only sleeps, shell with the demo bundle; medians with the spread of the per-launch figures and
of the ratios of launches of one round, and the load average):
  1. launch to the startup page's finished load: the shell against bench_bare_webview loading the
     same page from the ui/ folder, and their ratio (target: at most 1.05), both with a backend that
     only sleeps and with the demo bundle's Python backend starting beside the page;
  2. with the demo bundle: launch to the dashboard's finished load, the backend's spawn, and the
     backend answering its readiness probe to the dashboard's load start (target: within one poll
     interval plus 50 ms);
  3. resident memory of the shell's UI process against the bare window's, both showing the
     startup page (target: at most 1.10), and of each whole process tree (the UI process and
     WebKit's helpers); and with the demo dashboard shown, against the bare window that went from
     the startup page to the same dashboard 300 ms after the startup page had loaded, as the
     shell's dashboard follows its startup page (target: at most 1.10). The way there matters:
     after a change from a page that was shown, the UI process holds a second window-sized pixel
     buffer (4 MB of shared memory at 1280x800), in the bare window as well.

Run through bench/startup_figures.sh, which builds what is needed and gives this script a private
D-Bus session; this script starts its own Xvfb. Every launch gets a fresh home and cache folder.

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
  - about 1.5 MB: libcrypto, whose load-time relocations touch its pages (788 KB of its tables,
    392 KB of relocated data); the packaged bundle's SHA-256 needs it at start.
  - about 0.5 MB: the status-bar icon without a StatusNotifier host (Xvfb has none): the indicator,
    its menu and the GtkStatusIcon fallback. With a host the fallback does not exist.
  - the rest: libarchive and nettle (0.4 MB), the async run time's threads, their stacks and malloc
    arenas, the heap of the context, the settings and the log.
libcurl's dependency chain (about 2.9 MB) is loaded on the first update download only. The window
icon and the indicator image are scaled down before they are handed over (a 512-pixel window icon
alone cost 1 MB here and 2 MB of _NET_WM_ICON in the X server), and only the scaled window icon is
kept. Blocks of 128 KiB and more are mapped on their own and handed back when freed (glibc's moving
threshold otherwise kept 1.5-2 MB of the start-up's freed temporaries in the heap).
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


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


def rss_kib(pid):
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return 0
    match = re.search(r"^VmRSS:\s+(\d+) kB", text, re.M)
    return int(match.group(1)) if match else 0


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


def is_backend(pid):
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False
    return b"launch_backend.py" in cmdline or b"fake_backend.py" in cmdline


def tree_rss_kib(pid):
    """The UI process and its helpers (WebKit's web and network processes), without the backend."""
    pids = [pid] + [p for p in descendants(pid) if not is_backend(p)]
    return sum(rss_kib(p) for p in pids)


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
    """Launch to load finished in ms, and the RSS figures once the page has settled. With `then`,
    the window goes to that address after the startup page, and the figures are that page's."""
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
            return (finished - launched) * 1000.0, rss_kib(process.pid), tree_rss_kib(process.pid)
        finally:
            stop(process)


def run_shell(exe, display, settle_s, slow_backend, reference=None):
    """One launch of the shell.

    With `slow_backend`, a custom backend that answers only after the run keeps the startup page
    up for the memory figures. Otherwise the demo bundle starts, and the run also measures the
    time from the backend's first answer to its probe to the dashboard's load start."""
    with tempfile.TemporaryDirectory(prefix="velmora-bench-shell-") as scratch:
        scratch = Path(scratch)
        env = base_env(scratch, display)
        port = free_port()
        root = scratch / "root"
        env.update({"VELMORA_ROOT": str(root), "VELMORA_BACKEND_URL": f"http://127.0.0.1:{port}/",
                    "DASHBOARD_PORT": str(port)})
        if slow_backend:
            fake = Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "fake_backend.py"
            env["VELMORA_BACKEND_CMD"] = f"{sys.executable} {fake} --startup-delay-ms 120000"
            env["VELMORA_BACKEND_TIMEOUT_MS"] = "300000"
        log_path = root / "logs" / "desktop.log"
        stderr_path = scratch / "desktop.stderr"
        launched = time.time()
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            return measure_shell(process, port, log_path, launched, settle_s, slow_backend, reference)
        except SystemExit:
            print(f"startup_figures: velmora-desktop exit status {process.poll()}", file=sys.stderr)
            for path in (log_path, stderr_path):
                if path.is_file():
                    print(f"--- {path.name}\n{path.read_text(errors='replace')[-4000:]}", file=sys.stderr)
            raise
        finally:
            stop(process)


def measure_shell(process, port, log_path, launched, settle_s, slow_backend, reference=None):
    if slow_backend:
        startup_page = wait_for(
            lambda: log_time(log_path, lambda m: m == "page-load finished: app://localhost/index.html"),
            60, "the startup page's load", interval_s=LOG_POLL_S)
        time.sleep(settle_s)
        return {"startup_page_ms": (startup_page - launched) * 1000.0,
                "rss_kib": rss_kib(process.pid), "tree_rss_kib": tree_rss_kib(process.pid)}

    # The readiness probe's request, made every 2 ms once the backend's port takes connections.
    # Until then only a connection is tried, which the kernel refuses at once: a full request every
    # 2 ms (a Python HTTP client here, a request thread and a log line in the backend) would load
    # the machine while the startup page loads, and the bare window's run has no such load.
    url = f"http://127.0.0.1:{port}/api/stat/start-time"

    def answered():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        except OSError:
            return None
        try:
            with urllib.request.urlopen(url, timeout=0.5) as reply:
                return time.time() if reply.status == 200 else None
        except OSError:
            return None
    probe_answered = wait_for(answered, 60, "the backend's probe answer")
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
    dashboard_rss = rss_kib(process.pid)
    # The bare window on the same dashboard, served by the same backend, reached the same way
    # (startup page first): the window's pixel buffers depend on that path.
    address = None
    for line in log_path.read_text(errors="replace").splitlines():
        match = LOG_LINE.match(line)
        if match and match["message"].startswith("page-load finished: http://127.0.0.1:"):
            address = match["message"].removeprefix("page-load finished: ")
    bare_dashboard_rss = None
    if reference:
        if address is None:
            raise SystemExit("startup_figures: the dashboard's address is not in the desktop log")
        bare_dashboard_rss = reference(address)[1]
    return {"probe_to_dashboard_ms": (dashboard - probe_answered) * 1000.0,
            "startup_page_ms": (startup_page - launched) * 1000.0 if startup_page else None,
            "spawn_ms": (spawned - launched) * 1000.0 if spawned else float("nan"),
            "dashboard_loaded_ms": (dashboard_loaded - launched) * 1000.0,
            "dashboard_rss_kib": dashboard_rss, "bare_dashboard_rss_kib": bare_dashboard_rss}


def summary(values, unit="ms"):
    values = sorted(values)
    return (f"median {statistics.median(values):7.1f} {unit}  "
            f"(min {values[0]:.1f}, max {values[-1]:.1f}, n={len(values)})")


def quartiles(values):
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def ratio_summary(ours, reference, limit):
    """The ratio of the medians, and the spread of the ratios of the launches of one round."""
    ratio = statistics.median(ours) / statistics.median(reference)
    pairs = [a / b for a, b in zip(ours, reference)]
    low, high = quartiles(pairs)
    verdict = ""
    if limit is not None:
        verdict = f"; target <= {limit}: {'met' if ratio <= limit else 'NOT met'}"
    return (f"{ratio:.3f} (per round: median {statistics.median(pairs):.3f}, quartiles "
            f"{low:.3f}-{high:.3f}, range {min(pairs):.3f}-{max(pairs):.3f}){verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--ui", required=True, help="the startup page's folder")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--settle", type=float, default=1.5,
                        help="seconds to let a loaded page settle before reading memory")
    args = parser.parse_args()
    for tool in ("Xvfb",):
        if shutil.which(tool) is None:
            raise SystemExit(f"startup_figures: {tool} is missing")

    x = Xvfb()
    try:
        # One discarded launch of each warms the file cache for both.
        run_bare(args.bare, args.ui, x.display, 0)
        run_shell(args.exe, x.display, 0, slow_backend=True)

        bare_ms, bare_rss, bare_tree = [], [], []
        shell_page_ms, shell_rss, shell_tree = [], [], []
        probe_ms, dashboard_rss, bare_dashboard_rss = [], [], []
        demo_page_ms, demo_bare_ms, demo_spawn_ms, demo_dashboard_ms = [], [], [], []
        load_before = os.getloadavg()[0]
        for _ in range(args.runs):
            ms, rss, tree = run_bare(args.bare, args.ui, x.display, args.settle)
            bare_ms.append(ms), bare_rss.append(rss), bare_tree.append(tree)
            shell = run_shell(args.exe, x.display, args.settle, slow_backend=True)
            shell_page_ms.append(shell["startup_page_ms"])
            shell_rss.append(shell["rss_kib"]), shell_tree.append(shell["tree_rss_kib"])
            demo = run_shell(args.exe, x.display, args.settle, slow_backend=False,
                             reference=lambda address: run_bare(args.bare, args.ui, x.display, args.settle,
                                                                then=address))
            probe_ms.append(demo["probe_to_dashboard_ms"])
            dashboard_rss.append(demo["dashboard_rss_kib"])
            bare_dashboard_rss.append(demo["bare_dashboard_rss_kib"])
            demo_page_ms.append(demo["startup_page_ms"])
            demo_bare_ms.append(ms)
            demo_spawn_ms.append(demo["spawn_ms"])
            demo_dashboard_ms.append(demo["dashboard_loaded_ms"])
        load_after = os.getloadavg()[0]
    finally:
        stop(x.process)

    limit = POLL_INTERVAL_MS + 50
    print("Launch to the startup page's finished load")
    print(f"  bare WebKitGTK window          {summary(bare_ms)}")
    print(f"  velmora-desktop, idle backend  {summary(shell_page_ms)}")
    shown = [(page, bare) for page, bare in zip(demo_page_ms, demo_bare_ms) if page is not None]
    print(f"  ratio shell / bare, idle       {ratio_summary(shell_page_ms, bare_ms, 1.05)}")
    if shown:
        print(f"  velmora-desktop, demo backend  {summary([p for p, _ in shown])}")
        print(f"  ratio shell / bare, demo       "
              f"{ratio_summary([p for p, _ in shown], [b for _, b in shown], 1.05)}")
    if len(shown) < len(demo_page_ms):
        print(f"  the dashboard replaced the startup page before it had loaded in "
              f"{len(demo_page_ms) - len(shown)} of {len(demo_page_ms)} demo launches")
    print("The demo bundle, from launch")
    print(f"  backend spawned                {summary(demo_spawn_ms)}")
    print(f"  dashboard's load finished      {summary(demo_dashboard_ms)}")
    print("Backend answering its probe to the dashboard's load start (demo bundle; the start as the"
          " backend sees the document request)")
    print(f"  velmora-desktop                {summary(probe_ms)}")
    print(f"  limit (poll {POLL_INTERVAL_MS} ms + 50 ms)      {limit} ms: "
          f"{'met' if max(probe_ms) <= limit else 'NOT met'} by every run")
    print("Resident memory with the startup page shown")
    print(f"  bare window, UI process        {summary(bare_rss, 'KiB')}")
    print(f"  velmora-desktop, UI process    {summary(shell_rss, 'KiB')}")
    print(f"  ratio shell / bare (UI)        {ratio_summary(shell_rss, bare_rss, 1.10)}")
    print(f"  bare window, process tree      {summary(bare_tree, 'KiB')}")
    print(f"  velmora-desktop, process tree  {summary(shell_tree, 'KiB')}")
    print(f"  ratio shell / bare (tree)      {ratio_summary(shell_tree, bare_tree, None)}")
    print(f"  velmora-desktop UI process on the demo dashboard {summary(dashboard_rss, 'KiB')}")
    print(f"  ratio dashboard / bare (UI)    {ratio_summary(dashboard_rss, bare_rss, None)}")
    print("Resident memory with the demo dashboard shown, reached from the startup page")
    print(f"  bare window, UI process        {summary(bare_dashboard_rss, 'KiB')}")
    print(f"  velmora-desktop, UI process    {summary(dashboard_rss, 'KiB')}")
    print(f"  ratio shell / bare (UI)        {ratio_summary(dashboard_rss, bare_dashboard_rss, 1.10)}")
    print(f"Load average during the run: {load_before:.1f} at the start, {load_after:.1f} at the end,"
          f" on {os.cpu_count()} CPUs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
