#!/usr/bin/env python3
"""End-to-end runs of the built velmora-desktop on a private X server.

Each case starts its own Xvfb (so parallel cases never see each other's windows), runs the real
executable with a scratch HOME, data root and runtime folder, watches the desktop log, reads the
main window's title with xdotool and takes screenshots with ImageMagick's import. Every wait has a
deadline; every process a case starts is ended by the case. A deadline that only guards against a
hang is multiplied by VELMORA_TEST_TIME_SCALE (a number of at least 1; 1 when unset), as in the
C++ tests.

    desktop_e2e.py --exe build/src/velmora-desktop --case dashboard

Screenshots are kept in test-artifacts/e2e/ of the source tree (or $VELMORA_TEST_ARTIFACTS); a
screenshot of one colour fails its case.
"""

import argparse
import ctypes
import ctypes.util
import functools
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parent.parent
DEMO_BACKEND = SOURCE_ROOT / "demo" / "backend.py"
DEMO_WEBUI = SOURCE_ROOT / "demo" / "webui"
ERROR_TITLE = "Velmora - 启动失败 / Startup failed"
LOG_LINE = re.compile(r"^\[(?P<ts>[^\]]+)\] \[(?P<category>[a-z]+)\] (?P<message>.*)$")


class CaseFailure(Exception):
    pass


def time_scale():
    """VELMORA_TEST_TIME_SCALE when it holds a number from 1 to 1000, else 1."""
    try:
        value = float(os.environ.get("VELMORA_TEST_TIME_SCALE", ""))
    except ValueError:
        return 1.0
    return value if 1.0 <= value <= 1000.0 else 1.0


TIME_SCALE = time_scale()


def scaled(seconds):
    """A bound that only guards against a hang, for this machine: `seconds` times the time scale."""
    return seconds * TIME_SCALE


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def wait_for(condition, deadline_s, what):
    """Polls `condition` until it answers something truthy; fails after the deadline (scaled)."""
    limit = scaled(deadline_s)
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise CaseFailure(f"timed out after {limit:g}s waiting for {what}")
        time.sleep(0.05)


def read_first_line(fd, deadline_s, what):
    """The first line written to the pipe `fd` (empty when it closed first), waiting at most
    `deadline_s` (scaled)."""
    limit = scaled(deadline_s)
    end = time.monotonic() + limit
    data = b""
    while b"\n" not in data:
        left = end - time.monotonic()
        if left <= 0:
            raise CaseFailure(f"{what} wrote no line within {limit:g}s")
        if not select.select([fd], [], [], left)[0]:
            continue
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    return data.split(b"\n", 1)[0].decode(errors="replace")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_timestamp(text):
    """Seconds since the epoch of a desktop log time stamp ("2026-01-02 03:04:05.678 +0000")."""
    from datetime import datetime
    return datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f %z").timestamp()


class XServer:
    """A private Xvfb, its display number chosen by the server itself. It never resets when its
    last client leaves: a client connecting during a reset is dropped without a word."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        try:
            number = read_first_line(read_fd, 20, "Xvfb").strip()
            check(number.isdigit(), "Xvfb did not report its display")
        except CaseFailure:
            stop_process(self.process)
            raise
        finally:
            os.close(read_fd)
        self.display = ":" + number

    def close(self):
        stop_process(self.process)


def stop_process(process, grace_s=5):
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(scaled(grace_s))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(scaled(grace_s))


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class X11:
    """Just enough Xlib to ask a window to close as a window manager would (WM_DELETE_WINDOW)."""

    def __init__(self, display):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(display.encode())
        check(self.display, f"cannot open display {display}")

    def request_close(self, window):
        event = XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        check(self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event)) != 0,
              "XSendEvent failed")
        self.lib.XFlush(self.display)

    def close(self):
        self.lib.XCloseDisplay(self.display)


class Desktop:
    """One run of velmora-desktop in a scratch environment on a private X server."""

    def __init__(self, exe, scratch, env_extra=None, state=None):
        self.exe = Path(exe)
        self.scratch = Path(scratch)
        self.port = free_port()
        self.backend_url = f"http://127.0.0.1:{self.port}/"
        self.root = self.scratch / "root"
        self.log_path = self.root / "logs" / "desktop.log"
        runtime_dir = self.scratch / "runtime"
        for folder in ("home", "cache", "config", "data"):
            (self.scratch / folder).mkdir(parents=True, exist_ok=True)
        runtime_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        instance_dir = self.scratch / "instance"
        instance_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
        if state is not None:
            (self.root / "data").mkdir(parents=True, exist_ok=True)
            (self.root / "data" / "desktop_state.json").write_text(json.dumps(state), encoding="utf-8")
        self.x = XServer()
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("VELMORA_") and not key.startswith("DASHBOARD_")}
        env.update({
            "DISPLAY": self.x.display,
            "HOME": str(self.scratch / "home"),
            "XDG_CACHE_HOME": str(self.scratch / "cache"),
            "XDG_CONFIG_HOME": str(self.scratch / "config"),
            "XDG_DATA_HOME": str(self.scratch / "data"),
            "XDG_RUNTIME_DIR": str(runtime_dir),
            # Every case is an instance of its own (the single-instance key is otherwise per user).
            "VELMORA_DESKTOP_INSTANCE_DIR": str(instance_dir),
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            # No accessibility bus for the web process: starting the registry on a loaded machine
            # can stall a page for two minutes, and no case needs it.
            "WEBKIT_A11Y_BUS_ADDRESS": "",
            "LANG": "C.UTF-8",
            "VELMORA_ROOT": str(self.root),
            "VELMORA_BACKEND_URL": self.backend_url,
            "DASHBOARD_PORT": str(self.port),
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(env_extra or {})
        # A variable given as None is left out (the single instance's own folder, say).
        env = {key: value for key, value in env.items() if value is not None}
        self.stderr_path = self.scratch / "desktop.stderr"
        self.stderr = open(self.stderr_path, "wb")
        try:
            self.process = subprocess.Popen([str(self.exe)], env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=self.stderr)
        except OSError:
            # A program that cannot start (a wrong path, say) leaves no X server behind.
            self.stderr.close()
            self.x.close()
            raise
        self.backend_pids = set()

    # --- observation -----------------------------------------------------------------------------
    def log_entries(self):
        try:
            text = self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return []
        entries = []
        for line in text.splitlines():
            match = LOG_LINE.match(line)
            if match:
                entries.append((match["ts"], match["category"], match["message"]))
        return entries

    def wait_log(self, predicate, deadline_s, what):
        def find():
            self.note_backend_children()
            for entry in self.log_entries():
                if predicate(entry[2]):
                    return entry
            check(self.process.poll() is None,
                  f"velmora-desktop ended with {self.process.returncode} while waiting for {what}:\n"
                  + self.stderr_text())
            return None
        return wait_for(find, deadline_s, what)

    def stderr_text(self):
        self.stderr.flush()
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def note_backend_children(self):
        """Remembers every child of the shell that runs a backend program."""
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                status = (entry / "status").read_text()
                cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            ppid = re.search(r"^PPid:\s+(\d+)", status, re.M)
            if ppid and int(ppid.group(1)) == self.process.pid and (
                    "launch_backend.py" in cmdline or "demo/backend.py" in cmdline):
                self.backend_pids.add(int(entry.name))

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.x.display},
                                capture_output=True, text=True, timeout=scaled(10))
        return result.stdout.strip() if result.returncode == 0 else None

    def main_window_id(self):
        """The shell's visible top-level window."""
        def find():
            out = self.xdotool("search", "--onlyvisible", "--pid", str(self.process.pid), "--name", ".")
            ids = [int(line) for line in (out or "").split()]
            return ids[0] if ids else None
        return wait_for(find, 20, "a visible window of velmora-desktop")

    def window_title(self):
        return self.xdotool("getwindowname", str(self.main_window_id()))

    def screenshot(self, name, deadline_s=20, differs_from=None):
        """Captures the main window once its picture is not blank; answers the digest of its upper
        part (logo, title and description: the startup page's progress bar and status dot below
        animate). With `differs_from`, waits until that digest differs from the given one."""
        window = self.main_window_id()
        target = artifacts_dir() / f"{name}.png"
        # Let the page paint what the load and the scripts after it changed.
        time.sleep(1.0)

        last_error = ""

        def capture():
            nonlocal last_error
            # A capture can fail for a moment (the window being mapped, resized or redrawn while
            # `import` reads it): that is one more try, not the case's failure.
            grabbed = subprocess.run(["import", "-display", self.x.display, "-window", str(window), str(target)],
                                     timeout=scaled(20), capture_output=True, text=True)
            if grabbed.returncode != 0:
                last_error = f"import exited with {grabbed.returncode}: {grabbed.stderr.strip()}"
                return None
            counted = subprocess.run(["identify", "-format", "%k", str(target)],
                                     capture_output=True, text=True, timeout=scaled(20))
            if counted.returncode != 0:
                last_error = f"identify exited with {counted.returncode}: {counted.stderr.strip()}"
                return None
            colours = int(counted.stdout or "0")
            if colours <= 1:
                last_error = "the picture has one colour"
                return None
            digest = region_digest(target, top_percent=55)
            if differs_from is not None and digest == differs_from:
                return None
            return digest

        try:
            return wait_for(capture, deadline_s, f"a non-blank screenshot {target.name}")
        except CaseFailure as failure:
            raise CaseFailure(f"{failure} (the last capture is kept at {target}; last: {last_error or 'the picture did not change'})")

    # --- ending ----------------------------------------------------------------------------------
    def quit_by_closing_window(self):
        """Asks the window manager's way to close the main window; answers the exit code of the
        program, which must end within 30 s (scaled)."""
        x11 = X11(self.x.display)
        try:
            x11.request_close(self.main_window_id())
        finally:
            x11.close()
        try:
            return self.process.wait(scaled(30))
        except subprocess.TimeoutExpired:
            raise CaseFailure("velmora-desktop did not exit after the close request")

    def close(self):
        stop_process(self.process, grace_s=10)
        for pid in self.backend_pids:
            if process_running(pid):
                os.kill(pid, signal.SIGKILL)
        self.stderr.close()
        self.x.close()


def process_running(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def region_digest(path, top_percent):
    """SHA-256 of the raw pixels of the picture's upper `top_percent` percent."""
    # Debian's ImageMagick; another "convert" may come first on the PATH.
    convert = "/usr/bin/convert" if Path("/usr/bin/convert").exists() else "convert"
    pixels = subprocess.run([convert, str(path), "-crop", f"100%x{top_percent}%+0+0", "+repage",
                             "rgba:-"], capture_output=True, timeout=scaled(20), check=True).stdout
    return hashlib.sha256(pixels).hexdigest()


def error_red_pixels(path):
    """Pixels of the startup error's red (its repair button and status); the other looks of the
    startup page and the demo dashboard have none."""
    convert = "/usr/bin/convert" if Path("/usr/bin/convert").exists() else "convert"
    pixels = subprocess.run([convert, str(path), "rgb:-"], capture_output=True, timeout=scaled(20),
                            check=True).stdout
    return sum(1 for i in range(0, len(pixels) - 2, 3)
               if pixels[i] > 150 and pixels[i + 1] < 80 and pixels[i + 2] < 80)


def artifacts_dir():
    folder = Path(os.environ.get("VELMORA_TEST_ARTIFACTS") or SOURCE_ROOT / "test-artifacts") / "e2e"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def copy_installation(exe, scratch):
    """A copy of the built installation (executable, its backend guard, its web-process module and
    resources) that a case may alter."""
    exe = Path(exe)
    install = Path(scratch) / "install"
    (install / "bin").mkdir(parents=True)
    # The program runs the guard only from a folder that nobody but its owner may write to.
    os.chmod(install / "bin", 0o755)
    target = install / "bin" / exe.name
    try:
        os.link(exe, target)
    except OSError:
        shutil.copy2(exe, target)
    # The backend guard lies beside the program, as installed: a copy does not use the build's.
    shutil.copy2(exe.parent / "velmora-backend-guard", install / "bin" / "velmora-backend-guard")
    shutil.copytree(exe.parent / "web-extensions", install / "bin" / "web-extensions")
    shutil.copytree(exe.parent.parent / "resources", install / "resources", symlinks=True)
    return target


# --- cases -----------------------------------------------------------------------------------------

def case_dashboard(exe, scratch):
    """No variables: the demo bundle starts and the main window lands on its dashboard."""
    resources = Path(exe).parent.parent / "resources"
    manifest = resources / "backend" / "runtime-manifest.json"
    check(manifest.is_file(), f"the build made no demo bundle at {resources}")
    identity = "v1-" + hashlib.sha256(manifest.read_bytes()).hexdigest()
    desktop = Desktop(exe, scratch)
    try:
        expected = f"page-load finished: {desktop.backend_url}?velmora_bundle={identity}"
        desktop.wait_log(lambda m: m == expected, 60, expected)
        # The startup page comes first. A backend that is ready before that page's load began
        # (a loaded machine can delay it) replaces it before any load event, so when its load
        # shows in the log, it must come before the dashboard's.
        messages = [entry[2] for entry in desktop.log_entries()]
        loads = [m for m in messages if m.startswith("page-load started: ")]
        startup = "page-load started: app://localhost/index.html"
        check(loads and loads[-1].startswith(f"page-load started: {desktop.backend_url}"), f"page loads: {loads}")
        check(startup not in loads or loads.index(startup) == 0, f"page loads: {loads}")
        # Each finished line names the page whose load started last before it: the startup page's
        # load, which the dashboard's can end, is not reported with the dashboard's address.
        started = None
        for message in messages:
            if message.startswith("page-load started: "):
                started = message[len("page-load started: "):]
            elif message.startswith("page-load finished: "):
                check(message[len("page-load finished: "):] == started,
                      f"a finished line names another page than the load under way: "
                      f"{[m for m in messages if m.startswith('page-load ')]}")
        # The backend saw the web view ask for the dashboard with the identity pair, then the
        # page's own requests: its script and the versions fetch that script makes. The shell's
        # readiness requests all come before the navigation, so these are the page's.
        backend_log = desktop.root / "logs" / "backend.log"
        document = f'"GET /?velmora_bundle={identity} HTTP/1.1" 200'

        def page_requests():
            text = backend_log.read_text(errors="replace") if backend_log.is_file() else ""
            at = text.find(document)
            after = text[at:] if at >= 0 else ""
            return all(f'"GET {path} HTTP/1.1" 200' in after
                       for path in ("/assets/dashboard.js", "/assets/dashboard.css",
                                    "/api/v1/stats/versions"))
        wait_for(page_requests, 20, "the dashboard page and its script's requests in backend.log")
        desktop.screenshot("dashboard")
        check(desktop.window_title() != ERROR_TITLE, "the window shows the startup error")
        check("Velmora startup failed" not in desktop.stderr_text(), desktop.stderr_text())
    finally:
        desktop.close()


def case_altered_webui(exe, scratch):
    """A bundle whose WebUI index changed after the build ends in the startup error with repair."""
    installed = copy_installation(exe, scratch)
    index = installed.parent.parent / "resources" / "webui" / "index.html"
    index.write_text(index.read_text(encoding="utf-8") + "<!-- altered -->\n", encoding="utf-8")
    desktop = Desktop(installed, scratch)
    try:
        entry = desktop.wait_log(lambda m: m.startswith("startup error: "), 60, "the startup error")
        message = entry[2][len("startup error: "):]
        check(message.startswith("Packaged resources are unavailable for Velmora Desktop "),
              f"unexpected startup error: {message}")
        check("WebUI index digest mismatch" in message,
              f"the message does not name the altered index: {message}")
        wait_for(lambda: desktop.window_title() == ERROR_TITLE, 20, "the startup error title")
        # A search walks every window of the display and fails with BadWindow when the program
        # destroys one of them meanwhile: ask again, as main_window_id does.
        wait_for(lambda: desktop.xdotool("search", "--onlyvisible", "--name", "Startup failed"), 20,
                 "xdotool search --name to find the startup error window")
        wait_for(lambda: ("Velmora startup failed: " + message) in desktop.stderr_text(), 10,
                 "the startup error on standard error")
        # The page shows the error with its repair button (a red button of some thousand pixels).
        wait_for(lambda: desktop.screenshot("startup-error") and
                 error_red_pixels(artifacts_dir() / "startup-error.png") > 2000, 20,
                 "the startup error and its repair button in the page")
        check(desktop.process.poll() is None, "the process did not stay up after the startup error")
    finally:
        desktop.close()


def case_custom_backend(exe, scratch):
    """VELMORA_BACKEND_CMD: the dashboard URL is the backend URL as held, no identity pair."""
    command = f"{sys.executable} {DEMO_BACKEND} --webui-dir {DEMO_WEBUI}"
    desktop = Desktop(exe, scratch, {"VELMORA_BACKEND_CMD": command})
    try:
        desktop.wait_log(lambda m: m == f"page-load finished: {desktop.backend_url}", 60,
                         "the custom backend's page")
        check(not any("velmora_bundle" in entry[2] for entry in desktop.log_entries()),
              "an identity pair reached a custom backend's URL")
        desktop.screenshot("custom-backend-dashboard")
    finally:
        desktop.close()


def startup_page_case(exe, scratch, mode, shot, differs_from=None):
    # The backend answers only after the case has finished: the startup page stays up.
    command = f"{sys.executable} {DEMO_BACKEND} --startup-delay-ms 120000"
    extra = {"VELMORA_BACKEND_CMD": command, "VELMORA_BACKEND_TIMEOUT_MS": "300000",
             "VELMORA_DESKTOP_STARTUP_MODE": mode}
    desktop = Desktop(exe, scratch, extra)
    try:
        desktop.wait_log(lambda m: m == "page-load finished: app://localhost/index.html", 60,
                         "the startup page")
        return desktop, desktop.screenshot(shot, differs_from=differs_from)
    except BaseException:
        desktop.close()
        raise


def case_startup_modes(exe, scratch):
    """The startup page in its loading look, then with VELMORA_DESKTOP_STARTUP_MODE=panel-update."""
    loading, loading_digest = startup_page_case(exe, Path(scratch) / "loading", "loading",
                                                "startup-loading")
    try:
        check(not any(e[2].startswith("startup mode") for e in loading.log_entries()),
              "a startup mode line for an ordinary start")
        check(error_red_pixels(artifacts_dir() / "startup-loading.png") < 100,
              "the loading page shows red")
    finally:
        loading.close()
    # The same page at the same size: only the mode's copy can make the upper parts differ.
    panel, _ = startup_page_case(exe, Path(scratch) / "panel", "panel-update",
                                 "startup-panel-update", differs_from=loading_digest)
    try:
        check(any(e[2] == "startup mode forced to panel-update by env" for e in panel.log_entries()),
              "no line about the forced panel-update mode")
    finally:
        panel.close()


def case_quit_from_window(exe, scratch):
    """Closing the main window with close-to-tray off quits with 0 and leaves no backend behind."""
    desktop = Desktop(exe, scratch, state={"closeToTray": False})
    try:
        desktop.wait_log(lambda m: m.startswith(f"page-load finished: {desktop.backend_url}"), 60,
                         "the dashboard")
        desktop.note_backend_children()
        check(desktop.backend_pids, "no backend child of velmora-desktop was seen")
        code = desktop.quit_by_closing_window()
        check(code == 0, f"velmora-desktop exited with {code}:\n{desktop.stderr_text()}")
        left = [pid for pid in desktop.backend_pids if process_running(pid)]
        check(not left, f"backend processes left running: {left}")
    finally:
        desktop.close()


def rss_kib(pid):
    match = re.search(r"^VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(match.group(1)) if match else 0


def case_hostile_files(exe, scratch):
    """A FIFO or a link to /dev/zero in place of desktop_state.json, a FIFO in place of
    desktop.log: the program starts, says what it refused, does not grow, and quits with 0."""
    command = f"{sys.executable} {DEMO_BACKEND} --webui-dir {DEMO_WEBUI}"
    extra = {"VELMORA_BACKEND_CMD": command}

    # The state file is a FIFO: refused with its read failure, and the dashboard loads.
    first = Path(scratch) / "fifo-state"
    state = first / "root" / "data" / "desktop_state.json"
    state.parent.mkdir(parents=True)
    os.mkfifo(state)
    desktop = Desktop(exe, first, extra)
    try:
        desktop.wait_log(lambda m: m == f"Failed to read desktop settings state {state}: "
                         "not a regular file", 60, "the state file's read failure")
        desktop.wait_log(lambda m: m == f"page-load finished: {desktop.backend_url}", 60,
                         "the custom backend's page")
        check(stat.S_ISFIFO(os.lstat(state).st_mode), "the FIFO was replaced")
    finally:
        desktop.close()

    # The state file links to /dev/zero and the desktop log is a FIFO nobody reads.
    second = Path(scratch) / "zero-state"
    state = second / "root" / "data" / "desktop_state.json"
    state.parent.mkdir(parents=True)
    os.symlink("/dev/zero", state)
    log = second / "root" / "logs" / "desktop.log"
    log.parent.mkdir(parents=True)
    os.mkfifo(log)
    desktop = Desktop(exe, second, extra)
    try:
        desktop.main_window_id()
        time.sleep(2)
        check(desktop.process.poll() is None, "velmora-desktop ended:\n" + desktop.stderr_text())
        rss = rss_kib(desktop.process.pid)
        check(rss < 1024 * 1024, f"velmora-desktop holds {rss} KiB after reading the state file")
        refused = f"[desktop log] {log} is not a regular file; its lines are not written"
        check(desktop.stderr_text().count(refused) == 1,
              "the refused desktop log is not reported exactly once:\n" + desktop.stderr_text())
        desktop.process.send_signal(signal.SIGTERM)
        try:
            code = desktop.process.wait(scaled(30))
        except subprocess.TimeoutExpired:
            raise CaseFailure("velmora-desktop did not exit after SIGTERM")
        check(code == 0, f"velmora-desktop exited with {code}:\n{desktop.stderr_text()}")
        check(os.path.islink(state) and stat.S_ISFIFO(os.lstat(log).st_mode),
              "the link or the FIFO was replaced")
    finally:
        desktop.close()


def case_module_folder(exe, scratch, foreign_module):
    """WebKit loads every module in the page channel's module folder, so the program takes the
    folder only when it holds the module alone and nobody else can write to it. Otherwise the start
    fails before any web process runs: the reason on standard error and in desktop.log, exit code
    1, and a module that leaves a mark when it is loaded never does."""
    module = "libpage-channel-web-extension.so"

    def foreign_beside(folder):
        shutil.copyfile(foreign_module, folder / "zz-extra.so")
        (folder / "zz-extra.so").chmod(0o777)
        return f'the page channel module folder {folder} holds "zz-extra.so" beside the module ' \
               "(WebKit would load every module there)"

    def group_writable(folder):
        folder.chmod(0o775)
        return f"the page channel module folder {folder} is writable by its group or by others (mode 0775)"

    def module_missing(folder):
        (folder / module).unlink()
        return f"the page channel module {module} was not found in {folder}"

    for name, arrange in (("a foreign module beside", foreign_beside), ("a group-writable folder", group_writable),
                          ("no module", module_missing)):
        row = Path(scratch) / name.replace(" ", "-")
        installed = copy_installation(exe, row)
        reason = arrange(installed.parent / "web-extensions")
        marker = row / "foreign-module-loaded"
        desktop = Desktop(installed, row, {"E2E_FOREIGN_MODULE_MARKER": str(marker)})
        try:
            try:
                code = desktop.process.wait(scaled(30))
            except subprocess.TimeoutExpired:
                raise CaseFailure(f"{name}: velmora-desktop still runs:\n{desktop.stderr_text()}")
            message = f"error while building the Velmora application: {reason}"
            check(code == 1, f"{name}: velmora-desktop ended with {code}:\n{desktop.stderr_text()}")
            check(desktop.stderr_text().splitlines().count(message) == 1,
                  f"{name}: standard error does not say why once:\n{desktop.stderr_text()}")
            check(("startup", message) in [(entry[1], entry[2]) for entry in desktop.log_entries()],
                  f"{name}: desktop.log does not say why: {desktop.log_entries()}")
            check(not marker.exists(), f"{name}: a web process loaded the foreign module")
        finally:
            desktop.close()


def case_backend_guard(exe, scratch):
    """A copied installation whose backend guard is missing, or there but not one the program may
    run, starts no backend: the startup error names the guard and why (in the page, in desktop.log
    and on standard error), the program stays up with its window, and closing it ends it with 0."""
    guard_name = "velmora-backend-guard"

    def missing(guard):
        guard.unlink()
        return f"the backend guard program {guard_name} was not found beside {guard.parent}"

    def writable_by_anyone(guard):
        guard.chmod(0o777)
        return f"the backend guard program {guard} is refused: it is writable by its group or by others (mode 0777)"

    def a_link(guard):
        real = guard.parent / "real-guard"
        guard.rename(real)
        guard.symlink_to(real)
        return f"the backend guard program {guard} is refused: it is a symbolic link"

    for name, arrange in (("no-guard", missing), ("guard-writable-by-anyone", writable_by_anyone),
                          ("guard-a-link", a_link)):
        row = Path(scratch) / name
        installed = copy_installation(exe, row)
        reason = arrange(installed.parent / guard_name)
        desktop = Desktop(installed, row, state={"closeToTray": False})
        try:
            entry = desktop.wait_log(lambda m: m.startswith("startup error: "), 60, f"{name}: the startup error")
            message = entry[2][len("startup error: "):]
            check(message.startswith("Failed to spawn backend process with command ") and message.endswith(": " + reason),
                  f"{name}: the startup error does not say why: {message}")
            wait_for(lambda: desktop.window_title() == ERROR_TITLE, 20, f"{name}: the startup error title")
            wait_for(lambda: ("Velmora startup failed: " + message) in desktop.stderr_text(), 10,
                     f"{name}: the startup error on standard error")
            wait_for(lambda: desktop.screenshot(f"startup-error-{name}") and
                     error_red_pixels(artifacts_dir() / f"startup-error-{name}.png") > 200, 20,
                     f"{name}: the startup error in the page")
            desktop.note_backend_children()
            check(not desktop.backend_pids, f"{name}: a backend runs: {desktop.backend_pids}")
            check(not any(m.startswith("spawned backend:") for m in (e[2] for e in desktop.log_entries())),
                  f"{name}: a backend was spawned")
            check(desktop.process.poll() is None, f"{name}: the program did not stay up after the startup error")
            code = desktop.quit_by_closing_window()
            check(code == 0, f"{name}: velmora-desktop exited with {code}:\n{desktop.stderr_text()}")
        finally:
            desktop.close()


def start_openbox(display):
    """A window manager for the display, so that maximising and closing behave as on a desktop.
    One that ends before it manages the display is started again, twice at the most."""
    output = tempfile.TemporaryFile()
    state = {"process": None, "starts": 0}

    def managing():
        process = state["process"]
        if process is None or process.poll() is not None:
            check(state["starts"] < 3, "openbox ended three times before managing the display:\n"
                  + read_back(output))
            state["starts"] += 1
            state["process"] = subprocess.Popen(["openbox", "--sm-disable"], env={**os.environ, "DISPLAY": display},
                                                stdout=output, stderr=output)
        out = subprocess.run(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                             capture_output=True, text=True, timeout=scaled(10)).stdout
        return "window id" in out
    try:
        wait_for(managing, 45, "openbox to manage the display")
    except CaseFailure as failure:
        if state["process"] is not None:
            stop_process(state["process"])
        raise CaseFailure(f"{failure}; openbox said:\n{read_back(output)}") from None
    return state["process"]


def read_back(file):
    file.seek(0)
    return file.read().decode(errors="replace")


def recording_opener(scratch):
    """A folder holding an "xdg-open" that records its arguments, and the file it writes."""
    folder = Path(scratch) / "opener"
    folder.mkdir(parents=True, exist_ok=True)
    record = folder / "opened"
    script = folder / "xdg-open"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{record}'\n", encoding="utf-8")
    script.chmod(0o755)
    return folder, record


def case_bridge(exe, scratch):
    """The demo dashboard's buttons drive the page bridge of the real program: maximise and
    restore, open an address in the system browser, store the update channel, restart the
    backend and close the window to the tray."""
    opener, record = recording_opener(scratch)
    desktop = Desktop(exe, scratch, {"PATH": f"{opener}:{os.environ.get('PATH', '')}"})
    wm = None
    try:
        wm = start_openbox(desktop.x.display)
        prefix = f"page-load finished: {desktop.backend_url}"
        # The first desktop login reloads the dashboard once; wait for the second load.
        wait_for(lambda: sum(1 for e in desktop.log_entries() if e[2].startswith(prefix)) >= 2, 60,
                 "the dashboard and its reload after the desktop login")
        backend_log = desktop.root / "logs" / "backend.log"
        wait_for(lambda: "POST /api/v1/auth/desktop-session" in backend_log.read_text(errors="replace"), 20,
                 "the desktop login request")
        window = desktop.main_window_id()
        desktop.xdotool("windowactivate", "--sync", str(window))
        time.sleep(1.0)
        desktop.screenshot("bridge-dashboard")

        def press(*keys):
            for key in keys:
                desktop.xdotool("key", key)
                time.sleep(0.15)

        def net_wm_state():
            return subprocess.run(["xprop", "-display", desktop.x.display, "-id", str(window), "_NET_WM_STATE"],
                                  capture_output=True, text=True, timeout=scaled(10)).stdout

        # Focus the page at its top-left corner (the heading), then walk the buttons with Tab:
        # 1 restart, 2 stop, 3 refresh, 4-6 themes, 7 minimise, 8 maximise, 9 close, 10 pick,
        # 11 address field, 12 open, 13 get channel, 14 channel choice, 15 set channel.
        desktop.xdotool("mousemove", "--window", str(window), "15", "15", "click", "1")
        time.sleep(0.3)
        press(*["Tab"] * 8, "Return")
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED" in net_wm_state(), 10, "the maximised window")
        press("Return")
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED" not in net_wm_state(), 10, "the restored window")
        press(*["Tab"] * 4, "Return")
        wait_for(lambda: record.is_file() and "https://example.com/velmora" in record.read_text(), 10,
                 "the address in the recording opener")
        press(*["Tab"] * 3, "Return")
        state_file = desktop.root / "data" / "desktop_state.json"
        wait_for(lambda: state_file.is_file() and '"updateChannel": "stable"' in state_file.read_text(), 10,
                 "the stored update channel")
        # The line is written once the file has been replaced.
        desktop.wait_log(lambda message: message == "update channel set to Stable", 10,
                         "the log line for the stored channel")
        desktop.screenshot("bridge-dashboard-replies")
        # The folder picker opens over the dashboard; Escape cancels it.
        press(*["shift+Tab"] * 5, "Return")

        def picker():
            out = desktop.xdotool("search", "--onlyvisible", "--name", "Select Folder")
            ids = [int(line) for line in (out or "").split()]
            return ids[0] if ids else None
        dialog = wait_for(picker, 15, "the folder picker")
        desktop.xdotool("windowactivate", "--sync", str(dialog))
        desktop.xdotool("key", "Escape")
        wait_for(lambda: picker() is None, 10, "the folder picker closed by Escape")
        desktop.xdotool("windowactivate", "--sync", str(window))
        time.sleep(0.5)
        # Back to the first button (focus the heading again, then one Tab): restart the backend
        # through its API.
        desktop.xdotool("mousemove", "--window", str(window), "15", "15", "click", "1")
        time.sleep(0.3)
        press("Tab", "Return")
        wait_for(lambda: "POST /api/stat/restart-core" in backend_log.read_text(errors="replace"), 30,
                 "the restart request")
        desktop.wait_log(lambda m: m == "graceful restart completed via backend api", 30, "the completed restart")

        def backend_answers():
            try:
                with socket.create_connection(("127.0.0.1", desktop.port), timeout=1):
                    return True
            except OSError:
                return False
        # The stop button: while the restart still holds the backend (its identity check) the stop
        # is refused with "Backend action already in progress.", so press it until the port closes.
        press("Tab")
        deadline = time.monotonic() + scaled(30)
        while backend_answers() and time.monotonic() < deadline:
            press("Return")
            time.sleep(2.0)
        check(not backend_answers(), "the backend still answers after the stop button")
        # Close with close-to-tray on: the window goes, the program stays.
        press(*["Tab"] * 7, "Return")

        def hidden():
            out = desktop.xdotool("search", "--onlyvisible", "--pid", str(desktop.process.pid), "--name", ".")
            return not out
        wait_for(hidden, 10, "the main window hidden by the close button")
        check(desktop.process.poll() is None, "the program ended after a close to the tray")
    finally:
        desktop.close()
        if wm is not None:
            stop_process(wm)


def case_repair(exe, scratch):
    """The repair button of a startup error opens the download page through xdg-open."""
    installed = copy_installation(exe, scratch)
    index = installed.parent.parent / "resources" / "webui" / "index.html"
    index.write_text(index.read_text(encoding="utf-8") + "<!-- altered -->\n", encoding="utf-8")
    opener, record = recording_opener(scratch)
    download = "https://downloads.example/velmora-desktop"
    desktop = Desktop(installed, scratch, {"PATH": f"{opener}:{os.environ.get('PATH', '')}",
                                           "VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL": download})
    wm = None
    try:
        wm = start_openbox(desktop.x.display)
        desktop.wait_log(lambda m: m.startswith("startup error: Packaged resources are unavailable"), 60,
                         "the startup error")
        wait_for(lambda: desktop.window_title() == ERROR_TITLE, 20, "the startup error title")
        # The error can come before the startup page has loaded; the page shows it (and its
        # button) once it has. Keys sent before then go nowhere.
        wait_for(lambda: desktop.screenshot("startup-error-repair") and
                 error_red_pixels(artifacts_dir() / "startup-error-repair.png") > 2000, 30,
                 "the startup error and its repair button in the page")
        window = desktop.main_window_id()
        desktop.xdotool("windowactivate", "--sync", str(window))
        time.sleep(1.0)
        # Focus the page at its top-left corner; the repair button is the page's only control, so
        # one Tab reaches it.
        desktop.xdotool("mousemove", "--window", str(window), "15", "15", "click", "1")
        time.sleep(0.3)
        desktop.xdotool("key", "Tab")
        time.sleep(0.2)
        desktop.xdotool("key", "Return")
        wait_for(lambda: record.is_file() and record.read_text().splitlines() == [download], 15,
                 "the download page in the recording opener")
        desktop.screenshot("startup-error-repair-opened")
    finally:
        desktop.close()
        if wm is not None:
            stop_process(wm)


CASES = {
    "dashboard": case_dashboard,
    "altered_webui": case_altered_webui,
    "custom_backend": case_custom_backend,
    "startup_modes": case_startup_modes,
    "quit_from_window": case_quit_from_window,
    "hostile_files": case_hostile_files,
    "bridge": case_bridge,
    "repair": case_repair,
    "module_folder": case_module_folder,
    "backend_guard": case_backend_guard,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--foreign-module", help="module_folder: a module that marks its loading")
    args = parser.parse_args()
    case = CASES[args.case]
    if args.case == "module_folder":
        if not args.foreign_module:
            parser.error("module_folder needs --foreign-module")
        case = functools.partial(case, foreign_module=Path(args.foreign_module))
    for tool in ("Xvfb", "xdotool", "import", "identify", "openbox", "xprop"):
        if shutil.which(tool) is None:
            print(f"desktop_e2e: {tool} is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory(prefix=f"velmora-e2e-{args.case}-") as scratch:
        try:
            case(args.exe, scratch)
        except CaseFailure as failure:
            print(f"desktop_e2e {args.case}: FAILED: {failure}", file=sys.stderr)
            for log in sorted(Path(scratch).rglob("desktop.log")):
                print(f"--- {log}\n" + log.read_text(errors="replace"), file=sys.stderr)
            return 1
        if os.environ.get("VELMORA_E2E_SHOW_LOG"):
            for log in sorted(Path(scratch).rglob("desktop.log")):
                print(f"--- {log}\n" + log.read_text(errors="replace"), file=sys.stderr)
    print(f"desktop_e2e {args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
