#!/usr/bin/env python3
"""Quits the built velmora-desktop at spread moments of its start-up and counts the clean ends.

Every run starts the real executable on its own Xvfb and its own D-Bus daemon with a scratch HOME
and data root (the helpers of desktop_e2e.py), and quits it at a moment of the start-up spread over
the first seconds, by one of four routes in turn: SIGTERM, SIGINT, closing the main window (the
window manager's WM_DELETE_WINDOW, with close-to-tray off) and the status-bar menu's quit item
(clicked over D-Bus through tray_watcher.py, a StatusNotifier host). A run is clean when the
program exits with 0 and no process that it started (the backend, what the backend started, the
web view's helpers) runs any more a few seconds later.

    quit_harness.py --exe build/src/velmora-desktop --runs 200      # the full count
    quit_harness.py --exe build/src/velmora-desktop --runs 12       # the test command's sample
    quit_harness.py --exe build/src/velmora-desktop --case sigkill  # one of the fixed cases

The fixed cases bring the dashboard up first and then: SIGKILL the program (also with a wrapped
backend whose worker left its process group, and during or after a backend restart), send SIGHUP
or SIGQUIT, kill the X server, or quit a backend run through "sh -c" or one that started a worker;
stop the backend guard (SIGSTOP) and quit, kill the guard (with a wrapped backend and with one
that executed itself again), or quit a program started with SIGTERM ignored; each case passes when
nothing of the backend is left afterwards. Three more check what a user meets around the process:
Restart Backend after the packaged backend was killed, second launches with too large or non-UTF-8
arguments, and the single instance's fallback folder when another user has taken the default one
(in a mount namespace of the case's own).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import desktop_e2e as e2e  # noqa: E402

HERE = Path(__file__).resolve().parent
TRAY_WATCHER = HERE / "tray_watcher.py"
ROUTES = ("sigterm", "sigint", "close", "tray")
QUIT_LABELS = "退出|Quit"
EXIT_LIMIT_S = 40
LEFTOVER_LIMIT_S = 10


class Bus:
    """A private D-Bus session daemon for one run."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.address = e2e.read_first_line(self.process.stdout.fileno(), 20, "dbus-daemon").strip()
            e2e.check(self.address, "dbus-daemon reported no address")
        except e2e.CaseFailure:
            self.close()
            raise

    def close(self):
        e2e.stop_process(self.process)
        self.process.stdout.close()


def system_python():
    """An interpreter that has PyGObject: Debian's own, else this one."""
    for candidate in ("/usr/bin/python3", sys.executable):
        if candidate and Path(candidate).exists() and subprocess.run(
                [candidate, "-c", "from gi.repository import Gio"], capture_output=True).returncode == 0:
            return candidate
    return None


class TrayHost:
    """tray_watcher.py on the run's bus; lines are read with deadlines."""

    def __init__(self, python, address):
        self.process = subprocess.Popen([python, str(TRAY_WATCHER), "--address", address],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        os.set_blocking(self.process.stdout.fileno(), False)
        self.buffer = ""
        self.lines = []
        try:
            self.wait_line(lambda line: line == "ready", 10, "the tray watcher")
        except BaseException:
            self.close()
            raise

    def poll(self):
        try:
            chunk = self.process.stdout.read()
        except (BlockingIOError, TypeError):
            chunk = None
        if chunk:
            self.buffer += chunk
            *complete, self.buffer = self.buffer.split("\n")
            self.lines.extend(complete)

    def wait_line(self, predicate, deadline_s, what, desktop=None):
        def find():
            self.poll()
            for line in self.lines:
                if predicate(line):
                    return line
            if desktop is not None and desktop.process.poll() is not None:
                raise e2e.CaseFailure(
                    f"velmora-desktop ended with {desktop.process.returncode} while waiting for "
                    f"{what}:\n{desktop.stderr_text()[-3000:]}")
            if self.process.poll() is not None:
                raise e2e.CaseFailure(f"the tray watcher ended: {self.process.stderr.read()}")
            return None
        return e2e.wait_for(find, deadline_s, what)

    def activate_quit(self):
        self.activate(QUIT_LABELS)

    def activate(self, labels):
        self.process.stdin.write(f"activate {labels}\n")
        self.process.stdin.flush()
        line = self.wait_line(lambda l: l.startswith(("activated", "error")), 10, "the click")
        e2e.check(line.startswith("activated"), f"tray quit failed: {line}")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(e2e.scaled(5))
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def processes_of_run(marker):
    """Live processes (no zombies) whose environment carries the run's scratch folder: everything
    the program started inherits it. Answers (pid, command line) pairs."""
    found = []
    needle = marker.encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            if needle not in environ:
                continue
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if e2e.process_running(int(entry.name)):
            found.append((int(entry.name), cmdline.strip()))
    return found


def is_backend(cmdline):
    return "python" in cmdline or "sleep" in cmdline or "sh -c" in cmdline


class Run:
    """One launch of the program with its own X server, bus and scratch folder."""

    def __init__(self, exe, scratch, route=None, env_extra=None, python=None, state=None):
        self.scratch = Path(scratch)
        self.bus = Bus()
        self.tray = None
        try:
            self.tray = TrayHost(python, self.bus.address) if route == "tray" else None
            env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address, **(env_extra or {})}
            state = {"closeToTray": False} if route == "close" else state
            self.started = time.monotonic()
            self.desktop = e2e.Desktop(exe, scratch, env, state=state)
        except BaseException:
            # A run that cannot start leaves neither its bus nor its tray watcher behind.
            if self.tray:
                self.tray.close()
            self.bus.close()
            raise

    def desktop_env(self):
        """The running program's environment, for another launch of the same user and folders."""
        raw = Path(f"/proc/{self.desktop.process.pid}/environ").read_bytes()
        return dict(entry.split(b"=", 1) for entry in raw.split(b"\0") if b"=" in entry)

    def log_messages(self):
        return [entry[2] for entry in self.desktop.log_entries()]

    def wait_dashboard(self):
        self.desktop.wait_log(
            lambda m: m.startswith(f"page-load finished: {self.desktop.backend_url}"), 60,
            "the dashboard")

    def quit(self, route):
        pid = self.desktop.process.pid
        if route in ("sigterm", "sigint", "sighup", "sigquit", "sigkill"):
            os.kill(pid, getattr(signal, route.upper()))
        elif route == "close":
            window = self.desktop.main_window_id()
            x11 = e2e.X11(self.desktop.x.display)
            try:
                x11.request_close(window)
            finally:
                x11.close()
        elif route == "tray":
            self.tray.wait_line(lambda line: line.startswith("registered"), 30,
                                "the indicator's registration", self.desktop)
            self.tray.activate_quit()
        elif route == "xkill":
            self.desktop.x.process.kill()
            self.desktop.x.process.wait()
        else:
            raise ValueError(route)

    def wait_exit(self):
        limit = e2e.scaled(EXIT_LIMIT_S)
        try:
            return self.desktop.process.wait(limit)
        except subprocess.TimeoutExpired:
            raise e2e.CaseFailure(f"velmora-desktop did not exit within {limit:g}s")

    def leftovers(self):
        """What still runs LEFTOVER_LIMIT_S (scaled) after the exit at the latest (none: an empty
        list)."""
        end = time.monotonic() + e2e.scaled(LEFTOVER_LIMIT_S)
        while True:
            left = processes_of_run(str(self.scratch))
            if not left or time.monotonic() > end:
                return left
            time.sleep(0.1)

    def close(self):
        self.desktop.close()
        for pid, _ in processes_of_run(str(self.scratch)):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.tray:
            self.tray.close()
        self.bus.close()


def phase(messages):
    """Where the start-up stood when the quit arrived, from the desktop log."""
    quit_at = next((i for i, m in enumerate(messages)
                    if m in ("exit requested, stopping backend asynchronously",
                             "tray quit requested, stopping backend asynchronously")), None)
    if quit_at is None:
        return "no-quit-line"
    before = messages[:quit_at]
    if any(m.startswith("page-load finished: http") for m in before):
        return "dashboard"
    if any(m.startswith("spawned backend") for m in before):
        return "after-spawn"
    return "before-spawn"


def wait_for_first_line(run):
    def started():
        try:
            return run.desktop.log_path.stat().st_size > 0
        except OSError:
            return False
    limit = e2e.scaled(20)
    end = time.monotonic() + limit
    while not started():
        if time.monotonic() > end:
            raise e2e.CaseFailure(f"velmora-desktop wrote no log line within {limit:g}s")
        if run.desktop.process.poll() is not None:
            raise e2e.CaseFailure(f"velmora-desktop ended with {run.desktop.process.returncode}")
        time.sleep(0.002)


def interleaving_run(exe, scratch, index, route, max_delay_s, python):
    if route == "tray" and python is None:
        raise e2e.CaseFailure("the tray route needs PyGObject (python3-gi)")
    # Golden-ratio steps spread the moments over the window for any number of runs; squared, so
    # that half of them fall into its first quarter, where the backend is being spawned.
    delay = ((index * 0.6180339887) % 1.0) ** 2 * max_delay_s
    run = Run(exe, scratch, route=route, python=python)
    try:
        # The moments count from the program's first log line: before it, the process is still
        # being loaded and a signal's default action ends it, which no program can change (and
        # nothing has been started by then).
        wait_for_first_line(run)
        wait_until = time.monotonic() + delay
        while time.monotonic() < wait_until:
            time.sleep(0.002)
        run.quit(route)
        code = run.wait_exit()
        left = run.leftovers()
        messages = run.log_messages()
        clean = code == 0 and not left
        return {"route": route, "delay": delay, "code": code, "left": left,
                "phase": phase(messages), "clean": clean, "log": messages,
                "stderr": "" if clean else run.desktop.stderr_text()[-3000:]}
    except e2e.CaseFailure as failure:
        # What the program logged and printed up to the failure says where it stood.
        raise e2e.CaseFailure(
            f"{failure}\n  log: " + "\n  log: ".join(run.log_messages())
            + "\n  stderr: " + "\n  stderr: ".join(run.desktop.stderr_text()[-3000:].splitlines())
            + ("\n  tray watcher: " + " | ".join(run.tray.lines) if run.tray else ""))
    finally:
        run.close()


def run_interleavings(exe, runs, routes, max_delay_s, verbose):
    python = system_python()
    results = []
    for index in range(runs):
        route = routes[index % len(routes)]
        with tempfile.TemporaryDirectory(prefix="velmora-quit-") as scratch:
            try:
                result = interleaving_run(exe, scratch, index, route, max_delay_s, python)
            except (e2e.CaseFailure, OSError, subprocess.SubprocessError) as failure:
                result = {"route": route, "delay": None, "code": None,
                          "left": [], "phase": "error", "clean": False, "log": [],
                          "error": str(failure)}
        results.append(result)
        if verbose or not result["clean"]:
            delay = ("-" if result["delay"] is None
                     else f"{result['delay'] * 1000:.0f}ms after the first log line")
            print(f"run {index + 1}/{runs}: {result['route']} at {delay} ({result['phase']}): "
                  f"exit {result['code']}, left {result['left']}"
                  + (f", {result['error']}" if "error" in result else ""), flush=True)
            if not result["clean"] and result["log"]:
                print("  log: " + "\n  log: ".join(result["log"]), flush=True)
            if not result["clean"] and result.get("stderr"):
                print("  stderr: " + "\n  stderr: ".join(result["stderr"].splitlines()),
                      flush=True)
    clean = sum(1 for r in results if r["clean"])
    print(f"quit_harness: {clean} of {runs} runs exited with 0 and left no process behind")
    for route in routes:
        mine = [r for r in results if r["route"] == route]
        if mine:
            phases = {}
            for r in mine:
                phases[r["phase"]] = phases.get(r["phase"], 0) + 1
            shown = ", ".join(f"{k} {v}" for k, v in sorted(phases.items()))
            print(f"  {route}: {sum(1 for r in mine if r['clean'])} of {len(mine)} clean ({shown})")
    return clean == runs


# --- fixed cases ------------------------------------------------------------------------------------

def check_clean_exit(run):
    """The program exits with 0 and leaves no process of the run behind."""
    code = run.wait_exit()
    left = run.leftovers()
    e2e.check(code == 0, f"velmora-desktop exited with {code}:\n" + run.desktop.stderr_text())
    e2e.check(not left, f"processes left running: {left}")


def run_ignoring(exe, scratch, signum):
    """A run started the way a launcher that ignores `signum` starts it: the program inherits the
    ignore, and this process keeps its own action."""
    previous = signal.signal(signum, signal.SIG_IGN)
    try:
        return Run(exe, scratch)
    finally:
        signal.signal(signum, previous)


def quit_after_dashboard(exe, scratch, route, expected_code, env_extra=None, workers=0):
    run = Run(exe, scratch, env_extra=env_extra)
    try:
        run.wait_dashboard()
        backend = [p for p in processes_of_run(str(run.scratch)) if is_backend(p[1])]
        e2e.check(len(backend) >= 1 + workers, f"the backend processes did not all run: {backend}")
        run.quit(route)
        code = run.wait_exit()
        left = run.leftovers()
        e2e.check(code == expected_code,
                  f"velmora-desktop exited with {code}, not {expected_code}:\n"
                  + run.desktop.stderr_text())
        e2e.check(not left, f"processes left running after {route}: {left}")
        return run.log_messages()
    finally:
        run.close()


def case_sigkill(exe, scratch):
    """SIGKILL cannot be caught: the backend guard ends the backend once the program is gone."""
    quit_after_dashboard(exe, scratch, "sigkill", -signal.SIGKILL)


def case_sighup(exe, scratch):
    messages = quit_after_dashboard(exe, scratch, "sighup", 0)
    e2e.check("backend stop finished, exiting desktop process" in messages, "no orderly exit")


def case_sigquit(exe, scratch):
    messages = quit_after_dashboard(exe, scratch, "sigquit", 0)
    e2e.check("backend stop finished, exiting desktop process" in messages, "no orderly exit")


def ignored_signals(pid):
    """The signal numbers that process `pid` ignores (its SigIgn mask)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("SigIgn:"):
            mask = int(line.split()[1], 16)
            return {number for number in range(1, 65) if mask & (1 << (number - 1))}
    return set()


def case_nohup(exe, scratch):
    """Started with SIGHUP ignored (as nohup does): SIGHUP stays ignored, the other signals still
    take the orderly exit."""
    run = run_ignoring(exe, scratch, signal.SIGHUP)
    try:
        run.wait_dashboard()
        pid = run.desktop.process.pid
        ignored = ignored_signals(pid)
        e2e.check(signal.SIGHUP in ignored, f"SIGHUP is no longer ignored: {sorted(ignored)}")
        e2e.check(signal.SIGTERM not in ignored, "SIGTERM is ignored")
        run.quit("sighup")
        run.quit("sigterm")
        check_clean_exit(run)
        messages = run.log_messages()
        # A SIGHUP that were taken would have asked for the exit first, and the SIGTERM after it
        # would have found the cleanup running.
        e2e.check(messages.count("exit requested, stopping backend asynchronously") == 1 and
                  "exit requested while backend cleanup is already running" not in messages,
                  "the ignored SIGHUP asked for an exit")
    finally:
        run.close()


def guard_of(run):
    """The backend guard of the run (the program's child that starts the backend)."""
    guards = [pid for pid, cmdline in processes_of_run(str(run.scratch))
              if "velmora-backend-guard" in cmdline.split(" ", 1)[0]]
    e2e.check(len(guards) == 1, f"not one backend guard: {guards}")
    return guards[0]


def case_stopped_guard(exe, scratch):
    """The backend guard stopped (SIGSTOP): the quit still ends, with 0, and leaves nothing."""
    run = Run(exe, scratch)
    try:
        run.wait_dashboard()
        os.kill(guard_of(run), signal.SIGSTOP)
        run.quit("sigterm")
        check_clean_exit(run)
        messages = run.log_messages()
        e2e.check("backend stop finished, exiting desktop process" in messages and
                  not any("stop on ExitRequested failed" in m for m in messages),
                  "the stop did not finish cleanly")
    finally:
        run.close()


def port_served(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def killed_guard(exe, scratch, command, restart_first):
    """SIGKILL the backend guard while the program runs: the program ends what outlived it at once
    and says so, nothing serves the port any more, and the quit after it is clean."""
    run = Run(exe, scratch, env_extra={"VELMORA_BACKEND_CMD": command})
    try:
        run.wait_dashboard()
        if restart_first:
            backend_log = run.desktop.root / "logs" / "backend.log"
            request = urllib.request.Request(run.desktop.backend_url + "api/stat/restart-core",
                                             data=b"", method="POST")
            with urllib.request.urlopen(request, timeout=e2e.scaled(10)) as reply:
                e2e.check(reply.status == 200, f"the restart request answered {reply.status}")
            e2e.wait_for(lambda: backend_log.read_text(errors="replace").count(
                "demo_backend: listening") == 2, 30, "the backend executed again")
            e2e.wait_for(lambda: port_served(run.desktop.port), 30, "the restarted backend")
        # Followed by pid: a process in the middle of its exit has already lost its environment
        # (so it no longer looks like one of the run's) while its sockets are still open.
        backends = [pid for pid, c in processes_of_run(str(run.scratch)) if is_backend(c)]
        e2e.check(backends, "no backend process before the guard's end")
        os.kill(guard_of(run), signal.SIGKILL)
        e2e.wait_for(lambda: not any(e2e.process_running(pid) for pid in backends), 10,
                     "the end of the backend's processes after its guard's")
        e2e.check(not port_served(run.desktop.port), "the backend's port is still served")
        run.desktop.wait_log(lambda m: m.startswith("backend guard ended before the backend, ended the "
                                                    "backend's process group and session: "),
                             10, "the line about the guard's end")
        run.quit("sigterm")
        check_clean_exit(run)
    finally:
        run.close()


def case_killed_guard_wrapped(exe, scratch):
    killed_guard(exe, scratch, f"sh -c '{sys.executable} {e2e.DEMO_BACKEND} --webui-dir "
                               f"{e2e.DEMO_WEBUI}; echo backend ended'", False)


def case_killed_guard_reexecuted(exe, scratch):
    """The backend executed itself again from a thread: the kernel's parent-death signal no longer
    reaches it."""
    killed_guard(exe, scratch, f"{sys.executable} {e2e.DEMO_BACKEND} --webui-dir {e2e.DEMO_WEBUI}",
                 True)


def case_ignored_sigterm(exe, scratch):
    """Started by a launcher that ignores SIGTERM: the backend does not inherit the ignore, so the
    quit ends it with TERM, without the force-kill after ten seconds."""
    run = run_ignoring(exe, scratch, signal.SIGTERM)
    try:
        run.wait_dashboard()
        backend = [pid for pid, cmdline in processes_of_run(str(run.scratch))
                   if is_backend(cmdline) and "velmora-backend-guard" not in cmdline]
        e2e.check(backend, "no backend process")
        for pid in backend:
            e2e.check(signal.SIGTERM not in ignored_signals(pid),
                      f"the backend {pid} ignores SIGTERM: {sorted(ignored_signals(pid))}")
        run.quit("sigint")
        check_clean_exit(run)
        e2e.check(not any(m.startswith("child graceful stop timed out") for m in run.log_messages()),
                  "the backend had to be force-killed")
    finally:
        run.close()


class Trickler:
    """A client of the instance socket that sends a byte now and then and never finishes."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.2):
            try:
                self.sock.send(b"{")
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def second_launch(exe, run):
    """Launches the program again with the running one's environment: it must hand over and end
    with 0, and the running instance must take the hand-over."""
    second = subprocess.run([str(exe)], env=run.desktop_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=e2e.scaled(30))
    e2e.check(second.returncode == 0,
              f"the second launch ended with {second.returncode}: {second.stderr.decode(errors='replace')}")
    run.desktop.wait_log(
        lambda m: m == "detected second instance launch, focusing existing main window", 20,
        "the hand-over of the second launch")


def instance_socket(run):
    sockets = list((run.scratch / "instance").glob("*.instance"))
    e2e.check(len(sockets) == 1, f"no single-instance socket: {sockets}")
    return sockets[0]


def case_handover_trickle(exe, scratch):
    """A client that trickles its hand-over neither stalls the quit nor keeps out the next launch,
    also when the backlog behind it is full: the next launch waits its turn and hands over."""
    run = Run(exe, scratch)
    trickler = None
    fillers = []
    try:
        run.wait_dashboard()
        path = instance_socket(run)
        trickler = Trickler(path)
        # Connections that the busy listener has not taken yet fill its backlog.
        for _ in range(200):
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(str(path))
            except BlockingIOError:
                filler.close()
                break
            fillers.append(filler)
        for filler in fillers:
            filler.close()
        second_launch(exe, run)
        run.quit("sigterm")
        started = time.monotonic()
        code = run.wait_exit()
        e2e.check(code == 0, f"velmora-desktop exited with {code}")
        e2e.check(time.monotonic() - started < 20, "the quit waited for the trickling client")
        left = run.leftovers()
        e2e.check(not left, f"processes left running: {left}")
    finally:
        if trickler:
            trickler.close()
        run.close()


def case_early_second_launch(exe, scratch):
    """With silent launch on, a second launch the moment the instance socket exists (before the
    main window does) still shows the main window."""
    run = Run(exe, scratch, state={"silentLaunch": True})
    try:
        e2e.wait_for(lambda: list((run.scratch / "instance").glob("*.instance")) or None, 20,
                     "the single-instance socket")
        second_launch(exe, run)
        run.desktop.main_window_id()  # visible, or the wait fails
        run.quit("sigterm")
        e2e.check(run.wait_exit() == 0, "velmora-desktop did not exit with 0")
    finally:
        run.close()


def case_display_lost(exe, scratch):
    """The X server goes away: the same orderly exit as SIGTERM."""
    messages = quit_after_dashboard(exe, scratch, "xkill", 0)
    e2e.check("exit requested, stopping backend asynchronously" in messages and
              "backend stop finished, exiting desktop process" in messages, "no orderly exit")


def case_wrapped_backend(exe, scratch):
    """A custom command that runs the backend through sh -c without exec."""
    command = (f"sh -c '{sys.executable} {e2e.DEMO_BACKEND} --webui-dir {e2e.DEMO_WEBUI}; "
               "echo backend ended'")
    quit_after_dashboard(exe, scratch, "sigterm", 0, {"VELMORA_BACKEND_CMD": command}, workers=1)


def case_forking_backend(exe, scratch):
    """A backend that started a worker of its own, which ignores TERM."""
    command = (f"sh -c '(trap \"\" TERM; exec sleep 600) & "
               f"exec {sys.executable} {e2e.DEMO_BACKEND} --webui-dir {e2e.DEMO_WEBUI}'")
    messages = quit_after_dashboard(exe, scratch, "sigterm", 0, {"VELMORA_BACKEND_CMD": command},
                                    workers=1)
    e2e.check(any(m.startswith("child graceful stop timed out, force-kill issued") for m in messages),
              "the worker that ignores TERM was not force-killed")


def case_sigkill_wrapped(exe, scratch):
    """SIGKILL with a backend run through sh -c that started a worker which ignores TERM and HUP,
    left the backend's process group and lost its parent: the backend guard ends them all."""
    command = (f"sh -c '(trap \"\" TERM HUP; setsid sleep 600 &); "
               f"{sys.executable} {e2e.DEMO_BACKEND} --webui-dir {e2e.DEMO_WEBUI}; echo backend ended'")
    quit_after_dashboard(exe, scratch, "sigkill", -signal.SIGKILL, {"VELMORA_BACKEND_CMD": command},
                         workers=2)


def sigkill_around_restart(exe, scratch, moment):
    """Restart Backend from the status-bar menu (the demo backend executes itself again from a
    thread of its own, and listens again only 2 s later), then SIGKILL the program at `moment`."""
    python = system_python()
    if python is None:
        raise e2e.CaseFailure("the restart cases need PyGObject (python3-gi)")
    command = f"{sys.executable} {e2e.DEMO_BACKEND} --webui-dir {e2e.DEMO_WEBUI} --restart-down-ms 2000"
    run = Run(exe, scratch, route="tray", env_extra={"VELMORA_BACKEND_CMD": command}, python=python)
    try:
        run.wait_dashboard()
        backend_log = run.desktop.root / "logs" / "backend.log"
        run.tray.wait_line(lambda line: line.startswith("registered"), 30,
                           "the indicator's registration", run.desktop)
        run.tray.activate("重启后端|Restart Backend")
        if moment == "during":
            e2e.wait_for(lambda: "demo_backend: restarting" in backend_log.read_text(errors="replace"),
                         30, "the backend's restart")
        else:
            run.desktop.wait_log(lambda m: m == "graceful restart completed via backend api", 30,
                                 "the completed restart")
        run.quit("sigkill")
        code = run.wait_exit()
        left = run.leftovers()
        e2e.check(code == -signal.SIGKILL, f"velmora-desktop exited with {code}")
        e2e.check(not left, f"processes left running after SIGKILL {moment} a restart: {left}")
    finally:
        run.close()


def case_sigkill_during_restart(exe, scratch):
    sigkill_around_restart(exe, scratch, "during")


def case_sigkill_after_restart(exe, scratch):
    sigkill_around_restart(exe, scratch, "after")


def backend_pid(run):
    """The id of the backend program itself (the guard's child), once it runs."""
    def find():
        guards = [pid for pid, cmdline in processes_of_run(str(run.scratch))
                  if "velmora-backend-guard" in cmdline]
        for pid, cmdline in processes_of_run(str(run.scratch)):
            try:
                parent = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent in guards:
                return pid
        return None
    return e2e.wait_for(find, 20, "the backend process")


def case_restart_dead_backend(exe, scratch):
    """The packaged backend dies (SIGKILL); Restart Backend from the status-bar menu brings a new
    one up within seconds: nothing can answer the restart's poll, so the managed fallback follows
    at once instead of after the packaged 900 s."""
    python = system_python()
    if python is None:
        raise e2e.CaseFailure("the restart cases need PyGObject (python3-gi)")
    run = Run(exe, scratch, route="tray", python=python)
    try:
        run.wait_dashboard()
        e2e.check(any(m.startswith("spawned backend: cmd=") and "launch_backend.py" in m
                      for m in run.log_messages()), "the packaged demo backend was not started")
        dead = backend_pid(run)
        os.kill(dead, signal.SIGKILL)
        # Nothing of the backend runs any more (its guard is left for the program to collect).
        # The backend followed by pid (one in the middle of its exit has lost its environment).
        e2e.wait_for(lambda: not e2e.process_running(dead) and
                     not any("velmora-backend-guard" in cmdline
                             for _, cmdline in processes_of_run(str(run.scratch))),
                     20, "the killed backend's end")
        run.tray.wait_line(lambda line: line.startswith("registered"), 30,
                           "the indicator's registration", run.desktop)
        clicked = time.monotonic()
        run.tray.activate("重启后端|Restart Backend")
        run.desktop.wait_log(lambda m: m == "backend restarted from tray menu"
                             or m.startswith("backend restart from tray menu failed"), 60,
                             "the restart's end")
        took = time.monotonic() - clicked
        messages = run.log_messages()
        e2e.check("backend restarted from tray menu" in messages,
                  "the restart failed: " + "; ".join(m for m in messages if "restart" in m))
        e2e.check("graceful restart did not complete, fallback to managed restart: Backend process had "
                  "already exited and the restart request got no answer." in messages,
                  "the restart did not fall back at once")
        e2e.check(not any(m.startswith("graceful restart request returned no HTTP status") for m in messages),
                  "the restart polled")
        alive = backend_pid(run)
        e2e.check(alive != dead, "no new backend")
        with socket.create_connection(("127.0.0.1", run.desktop.port), timeout=e2e.scaled(5)):
            pass
        print(f"restart_dead_backend: a new backend served {took:.1f}s after the click")
        run.quit("sigterm")
        check_clean_exit(run)
    finally:
        run.close()


def case_handover_arguments(exe, scratch):
    """A second launch whose arguments are too large to hand over (300 KiB) says why, on its error
    output and in desktop.log, and ends with a non-zero code; the running instance is untouched.
    One whose argument is not UTF-8 hands over."""
    run = Run(exe, scratch)
    try:
        instance = e2e.wait_for(lambda: list((run.scratch / "instance").glob("*.instance")) or None, 20,
                                "the single-instance socket")
        e2e.check(len(instance) == 1, f"no single-instance socket: {instance}")
        arguments = ["x" * (10 * 1024)] * 30
        second = subprocess.run([str(exe), *arguments], env=run.desktop_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=e2e.scaled(30))
        said = second.stderr.decode(errors="replace")
        reason = ("are more than the running instance accepts (262144 bytes); nothing was handed over "
                  "and this launch ends")
        e2e.check(second.returncode != 0, f"the second launch ended with {second.returncode}: {said}")
        e2e.check(reason in said, f"the second launch did not say why: {said}")
        run.desktop.wait_log(lambda m: m.startswith("single instance: this launch's arguments") and reason in m,
                             10, "the second launch's reason in desktop.log")
        detected = "detected second instance launch, focusing existing main window"
        e2e.check(detected not in run.log_messages(), "the running instance took the launch")
        env = run.desktop_env()
        launch_to_hand_over([str(exe).encode(), b"caf\xe9.txt"], env, "with an argument that is not UTF-8")
        e2e.wait_for(lambda: detected in run.log_messages(), 20, "the hand-over of the launch")
        run.quit("sigterm")
        e2e.check(run.wait_exit() == 0, "velmora-desktop did not exit with 0")
        left = run.leftovers()
        e2e.check(not left, f"processes left running: {left}")
    finally:
        run.close()


# The application's identifier, which names the single-instance socket and its folders.
IDENTIFIER = "app.velmora.desktop"
IN_NAMESPACE = "VELMORA_QUIT_HARNESS_IN_NAMESPACE"


def in_mount_namespace(case, exe):
    """Runs `case` again in a mount namespace of its own (as root in a user namespace when not
    root), where it may lay folders over the machine's own without touching them."""
    if shutil.which("unshare") is None:
        raise e2e.CaseFailure(f"{case} needs unshare (util-linux)")
    command = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    command += [sys.executable, str(Path(__file__).resolve()), "--exe", str(exe), "--case", case]
    result = subprocess.run(command, env={**os.environ, IN_NAMESPACE: "1"}, stdin=subprocess.DEVNULL,
                            timeout=e2e.scaled(220))
    e2e.check(result.returncode == 0, f"{case} failed in its mount namespace (exit {result.returncode})")


def launch_to_hand_over(command, env, what):
    """Runs the program's `command` with `env`: it must hand over and end with 0 within the
    deadline."""
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        _, stderr = process.communicate(timeout=e2e.scaled(30))
    except subprocess.TimeoutExpired:
        process.kill()
        _, stderr = process.communicate()
        raise e2e.CaseFailure(f"the launch {what} ran as an instance of its own: "
                              f"{stderr.decode(errors='replace')[-2000:]}")
    e2e.check(process.returncode == 0,
              f"the launch {what} ended with {process.returncode}: {stderr.decode(errors='replace')}")


def case_instance_fallback(exe, scratch):
    """The user's folder /tmp/<identifier>-<uid> taken by another user: every launch of the user
    meets in the one fallback folder in the home folder that the user database names (here a path
    longer than a socket address holds), with XDG_RUNTIME_DIR or without it, whatever its HOME;
    and still once the other user has left the default folder free again."""
    if os.environ.get(IN_NAMESPACE) != "1":
        in_mount_namespace("instance_fallback", exe)
        return
    scratch = Path(scratch)
    uid = os.geteuid()
    # The squatter's folder is laid over the user's default folder in this namespace alone.
    default = Path(f"/tmp/{IDENTIFIER}-{uid}")
    created_default = not default.exists()
    if created_default:
        default.mkdir(mode=0o700, exist_ok=True)
    squat = scratch / "squat"
    squat.mkdir(mode=0o700)
    try:
        os.chown(squat, 65534, 65534)
        refusal = f"the single-instance folder {default} belongs to user 65534, not to this user ({uid})"
    except OSError:
        squat.chmod(0o777)
        refusal = f"the single-instance folder {default} is open to other users (mode 777)"
    subprocess.run(["mount", "--bind", str(squat), str(default)], check=True)
    # The user database names a home folder whose socket path is longer than 107 bytes.
    home = scratch / ("h" * 60) / ("o" * 60) / "home"
    home.mkdir(parents=True)
    passwd = scratch / "passwd"
    lines = []
    for line in Path("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if len(fields) == 7 and fields[2] == str(uid):
            fields[5] = str(home)
        lines.append(":".join(fields))
    passwd.write_text("\n".join(lines) + "\n")
    subprocess.run(["mount", "--bind", str(passwd), "/etc/passwd"], check=True)
    fallback = home / ".local" / "state" / IDENTIFIER
    socket_path = fallback / f"{IDENTIFIER}.instance"
    e2e.check(len(str(socket_path)) >= 108, f"the socket path is not long enough: {socket_path}")
    run = Run(exe, scratch, env_extra={"VELMORA_DESKTOP_INSTANCE_DIR": None})
    try:
        run.desktop.wait_log(lambda m: m == f"single instance: {refusal}; the private folder {fallback} is used instead",
                             20, "the note of the fallback folder")
        e2e.check(b"XDG_RUNTIME_DIR" in run.desktop_env(), "the first launch has no XDG_RUNTIME_DIR")
        e2e.wait_for(lambda: socket_path.is_socket() or None, 20, "the socket in the fallback folder")
        base = {key.decode(): value.decode() for key, value in run.desktop_env().items()}
        detected = "detected second instance launch, focusing existing main window"
        others = scratch / "others"
        for what, changes in (
                ("without XDG_RUNTIME_DIR and with another HOME",
                 {"XDG_RUNTIME_DIR": None, "HOME": str(others / "home")}),
                ("with another XDG_RUNTIME_DIR, HOME and XDG_STATE_HOME",
                 {"XDG_RUNTIME_DIR": str(others / "runtime"), "HOME": str(others / "home2"),
                  "XDG_STATE_HOME": str(others / "state")})):
            for folder in ("home", "home2", "runtime", "state"):
                (others / folder).mkdir(mode=0o700, parents=True, exist_ok=True)
            env = {key: value for key, value in {**base, **changes}.items() if value is not None}
            handed = run.log_messages().count(detected)
            launch_to_hand_over([str(exe)], env, what)
            e2e.wait_for(lambda: run.log_messages().count(detected) > handed, 20,
                         f"the hand-over of the launch {what}")
        # The other user leaves: the default folder is the user's to take again (here an empty
        # private folder of the user laid over it), but the instance runs in the fallback, where
        # the next launch must meet it instead of becoming a second instance.
        subprocess.run(["umount", str(default)], check=True)
        freed = scratch / "freed"
        freed.mkdir(mode=0o700)
        subprocess.run(["mount", "--bind", str(freed), str(default)], check=True)
        handed = run.log_messages().count(detected)
        launch_to_hand_over([str(exe)], base, "after the default folder was left free")
        e2e.wait_for(lambda: run.log_messages().count(detected) > handed, 20,
                     "the hand-over of the launch after the default folder was left free")
        e2e.check(not (freed / f"{IDENTIFIER}.instance").exists(),
                  "a second instance's socket in the default folder")
        run.quit("sigterm")
        e2e.check(run.wait_exit() == 0, "velmora-desktop did not exit with 0")
        e2e.check(not socket_path.exists(), "the socket was left behind")
    finally:
        run.close()
        subprocess.run(["umount", str(default)], check=False)
        if created_default:
            try:
                default.rmdir()
            except OSError:
                pass


CASES = {
    "sigkill": case_sigkill,
    "sigkill_wrapped": case_sigkill_wrapped,
    "sigkill_during_restart": case_sigkill_during_restart,
    "sigkill_after_restart": case_sigkill_after_restart,
    "sighup": case_sighup,
    "nohup": case_nohup,
    "handover_trickle": case_handover_trickle,
    "early_second_launch": case_early_second_launch,
    "sigquit": case_sigquit,
    "display_lost": case_display_lost,
    "wrapped_backend": case_wrapped_backend,
    "forking_backend": case_forking_backend,
    "restart_dead_backend": case_restart_dead_backend,
    "handover_arguments": case_handover_arguments,
    "instance_fallback": case_instance_fallback,
    "stopped_guard": case_stopped_guard,
    "killed_guard_wrapped": case_killed_guard_wrapped,
    "killed_guard_reexecuted": case_killed_guard_reexecuted,
    "ignored_sigterm": case_ignored_sigterm,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--runs", type=int, help="interleaving runs (the four routes in turn)")
    parser.add_argument("--max-delay-ms", type=int, default=2000,
                        help="the quit moments are spread over this much of the start-up")
    parser.add_argument("--routes", default=",".join(ROUTES),
                        help="the quit routes taken in turn (default: all four)")
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("--verbose", action="store_true", help="print every run")
    args = parser.parse_args()
    if (args.runs is None) == (args.case is None):
        parser.error("give either --runs or --case")
    for tool in ("Xvfb", "xdotool", "dbus-daemon"):
        if shutil.which(tool) is None:
            print(f"quit_harness: {tool} is missing (scripts/install-deps.sh installs it)",
                  file=sys.stderr)
            return 1
    if args.runs is not None:
        routes = args.routes.split(",")
        unknown = [route for route in routes if route not in ROUTES]
        if unknown:
            parser.error(f"unknown routes: {unknown}")
        return 0 if run_interleavings(args.exe, args.runs, routes, args.max_delay_ms / 1000,
                                      args.verbose) else 1
    with tempfile.TemporaryDirectory(prefix=f"velmora-quit-{args.case}-") as scratch:
        try:
            CASES[args.case](args.exe, scratch)
        except e2e.CaseFailure as failure:
            print(f"quit_harness {args.case}: FAILED: {failure}", file=sys.stderr)
            for log in sorted(Path(scratch).rglob("desktop.log")):
                print(f"--- {log}\n" + log.read_text(errors="replace"), file=sys.stderr)
            return 1
    print(f"quit_harness {args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
