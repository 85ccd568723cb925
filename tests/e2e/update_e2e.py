#!/usr/bin/env python3
"""End-to-end update of velmora-desktop on a private X server.

Cases:
  update    an application folder of this version (the e2e "current" program) starts from where
            it was copied; its demo dashboard checks, through window.velmoraAppUpdater, a release
            server run here (the next version, packaged, signed and described by
            scripts/make-release.sh), sees the next version, installs it with progress events,
            and the program restarts as the next version. The old backend is stopped before the
            restart and nothing is left running at the end.
  crash     the installing process killed at chosen steps of an install, in both swap modes, and the
            real program started on what it left: one complete version, nothing beside it.
  install   `cmake --install` of the build into a scratch prefix under umask 002: the installed
            folder holds the program, its bundle, icons and a desktop entry, its page channel
            module folder is writable by its owner only, and the installed program reaches its
            dashboard from there.
  distrust  a record of an interrupted install that the program did not write (its spare folder a
            link to a folder of the user's, or missing): the program leaves the installation and
            that folder as they are, says so in its log, and starts.
  quit_after_commit
            SIGTERM at moments right after an install's commit, while the program restarts into
            the new version: the program ends (status 0), with nothing left running and the new
            version installed.

    update_e2e.py --build build --programs build/e2e-update --version 4.29.3 --next-version 4.29.4
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import desktop_e2e as e2e  # noqa: E402  (the shared X server, process and log helpers)

SOURCE_ROOT = HERE.parent.parent
STABLE_PATH = "/desktop/channels/stable/latest.json"


class ReleaseServer:
    """Serves a release folder (the manifest at STABLE_PATH, packages under /packages/, in 32 KiB
    chunks `pause` seconds apart, by default 40 ms so that the download lasts a few seconds), and
    records what the dashboard reports at /report."""

    def __init__(self, release_dir, pause=0.04):
        self.release_dir = Path(release_dir)
        self.reports = []
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urlparse(self.path)
                if url.path == "/report":
                    query = parse_qs(url.query)
                    with server.lock:
                        server.reports.append((query.get("kind", [""])[0],
                                               json.loads(query.get("value", ["null"])[0])))
                    self.send(200, b"")
                    return
                if url.path == STABLE_PATH:
                    self.send(200, (server.release_dir / "latest.json").read_bytes())
                    return
                if url.path.startswith("/packages/"):
                    file = server.release_dir / Path(url.path).name
                    if file.is_file():
                        self.send(200, file.read_bytes(), chunk=32 * 1024, pause=pause)
                        return
                self.send(404, b"not found")

            def send(self, status, body, chunk=None, pause=0.0):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                step = chunk or max(len(body), 1)
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    if pause:
                        time.sleep(pause)
                self.close_connection = True

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def reported(self):
        with self.lock:
            return list(self.reports)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def blue_pixels(path):
    """Pixels of the progress bar's blue; the demo dashboard has no other."""
    convert = "/usr/bin/convert" if Path("/usr/bin/convert").exists() else "convert"
    pixels = subprocess.run([convert, str(path), "rgb:-"], capture_output=True, timeout=e2e.scaled(20),
                            check=True).stdout
    return sum(1 for i in range(0, len(pixels) - 2, 3)
               if pixels[i + 2] > 180 and pixels[i] < 120 and pixels[i + 1] < 170)


def make_release(next_folder, version, key, out, base_url):
    subprocess.run([str(SOURCE_ROOT / "scripts" / "make-release.sh"), "--folder", str(next_folder),
                    "--version", version, "--key", str(key), "--out", str(out), "--base-url", base_url],
                   check=True, timeout=e2e.scaled(120), stdout=subprocess.DEVNULL)


def case_update(args, scratch):
    scratch = Path(scratch)
    programs = Path(args.programs)
    apps = scratch / "apps"
    apps.mkdir()
    install = apps / "Velmora"
    shutil.copytree(programs / "current", install, symlinks=True)
    release_dir = scratch / "release"
    server = ReleaseServer(release_dir)
    desktop = None
    try:
        make_release(programs / "next", args.next_version, programs / "keys" / "key.sec", release_dir,
                     server.url("/packages/"))
        desktop = e2e.Desktop(install / "bin" / "velmora-desktop", scratch / "run", env_extra={
            "VELMORA_DESKTOP_UPDATER_STABLE_ENDPOINT": server.url(STABLE_PATH),
            "VELMORA_DEMO_UPDATE_REPORT_URL": server.url("/report"),
        })
        pid = desktop.process.pid

        def first_check():
            return next((value for kind, value in server.reported() if kind == "check"), None)
        check = e2e.wait_for(first_check, 90, "the dashboard's update check")
        e2e.check(check == {"ok": True, "reason": None, "currentVersion": args.version,
                            "latestVersion": args.next_version, "hasUpdate": True,
                            "manualDownloadRequired": False}, f"the check answered {check}")
        desktop.note_backend_children()
        old_backends = set(desktop.backend_pids)
        e2e.check(old_backends, "no backend child of the first process was seen")

        # While the package downloads, the dashboard shows the progress as a bar.
        e2e.wait_for(lambda: any(kind == "progress" and value.get("totalBytes") and
                                 value["downloadedBytes"] >= 0.3 * value["totalBytes"]
                                 for kind, value in server.reported()), 60, "a third of the download")
        desktop.screenshot("update-progress")
        bar = blue_pixels(e2e.artifacts_dir() / "update-progress.png")
        e2e.check(bar > 100, f"no progress bar in the screenshot ({bar} bar pixels)")

        # The restarted process's dashboard checks again and reports the next version as its own.
        def second_check():
            return next((value for kind, value in server.reported()
                         if kind == "check" and value.get("currentVersion") != args.version), None)
        again = e2e.wait_for(second_check, 120, "the check of the restarted program")
        e2e.check(again.get("currentVersion") == args.next_version and again.get("hasUpdate") is False,
                  f"the restarted program's check answered {again}")
        e2e.check(desktop.process.poll() is None and desktop.process.pid == pid,
                  "the program did not restart in place")
        e2e.check(Path(f"/proc/{pid}/exe").resolve() == (install / "bin" / "velmora-desktop").resolve(),
                  "the restarted process does not run the installed program")

        # The page was answered before the restart, or not at all: never with a failure.
        installs = [value for kind, value in server.reported() if kind == "install"]
        e2e.check(all(value == {"ok": True, "reason": None} for value in installs),
                  f"the page's install call answered {installs}")
        print(f"update_e2e update: the page reported the install's answer {len(installs)} time(s)")

        # Progress: downloading (0, null), growing downloading events, verifying, installing.
        events = [value for kind, value in server.reported() if kind == "progress"]
        e2e.check(len(events) >= 4, f"too few progress events: {events}")
        e2e.check(events[0] == {"phase": "downloading", "downloadedBytes": 0, "totalBytes": None},
                  f"the first event is {events[0]}")
        e2e.check(events[-2:] == [{"phase": "verifying", "downloadedBytes": 0, "totalBytes": None},
                                  {"phase": "installing", "downloadedBytes": 0, "totalBytes": None}],
                  f"the last events are {events[-2:]}")
        downloading = events[1:-2]
        package = next(release_dir.glob("*.tar.gz"))
        sizes = [event["downloadedBytes"] for event in downloading]
        e2e.check(downloading and all(event["phase"] == "downloading" for event in downloading) and
                  sizes == sorted(set(sizes)) and sizes[-1] == package.stat().st_size and
                  all(event["totalBytes"] == package.stat().st_size for event in downloading),
                  f"the downloading events are {downloading}")

        # The old backend was stopped before the program started again.
        entries = desktop.log_entries()
        messages = [message for _, _, message in entries]
        e2e.check(messages.count("desktop process starting") == 2,
                  "the desktop log does not show two starts")
        restart_at = messages.index("restart requested, stopping backend before restart")
        second_start = [i for i, m in enumerate(messages) if m == "desktop process starting"][1]
        e2e.check(restart_at < second_start, "the restart did not stop the backend first")
        for backend in old_backends:
            e2e.check(not e2e.process_running(backend), f"the old backend {backend} still runs")
        e2e.check(sorted(p.name for p in apps.iterdir()) == ["Velmora"],
                  f"left beside the installation: {sorted(p.name for p in apps.iterdir())}")
        manifest = json.loads((install / "resources" / "backend" / "runtime-manifest.json").read_text())
        e2e.check(manifest["desktopVersion"] == args.next_version, "the installed bundle is not the next one")
        desktop.wait_log(lambda m: m.startswith("page-load finished: " + desktop.backend_url), 60,
                         "the restarted program's dashboard")
        desktop.note_backend_children()
        desktop.screenshot("update-restarted")
        e2e.check(blue_pixels(e2e.artifacts_dir() / "update-restarted.png") == 0,
                  "the restarted dashboard still shows a progress bar")
    finally:
        if desktop is not None:
            all_backends = set(desktop.backend_pids)
            desktop.close()
            leftover = [pid for pid in all_backends if e2e.process_running(pid)]
            e2e.check(not leftover, f"backends left running: {leftover}")
        server.close()


def case_crash(args, scratch):
    """The installing process ended by SIGKILL at chosen steps (velmora-update-step-tool), then the
    real program started on what it left: it finishes or undoes the install before reading its
    resources, restarts into the restored program when the previous one was put back, and shows
    its dashboard, with nothing left beside the installation."""
    scratch = Path(scratch)
    programs = Path(args.programs)
    release_dir = scratch / "release"
    make_release(programs / "next", args.next_version, programs / "keys" / "key.sec", release_dir,
                 "http://127.0.0.1:9/packages/")
    package = next(release_dir.glob("*.tar.gz"))
    # (step, swap mode, the version kept, whether the program at the path was replaced and the
    # launch restarts into the restored one)
    cases = [("swap: moved out resources", "entries", args.version, False),
             ("swap: placed bin/velmora-desktop", "entries", args.version, True),
             ("swapped", "entries", args.version, True),
             ("swapped", "exchange", args.version, True),
             ("committed", "exchange", args.next_version, False)]
    for index, (step, mode, kept, restarts) in enumerate(cases):
        apps = scratch / f"apps-{index}"
        apps.mkdir()
        install = apps / "Velmora"
        shutil.copytree(programs / "current", install, symlinks=True)
        tool = subprocess.run([str(programs / "velmora-update-step-tool"), str(install), str(package), step, mode],
                              timeout=e2e.scaled(120), capture_output=True, text=True)
        e2e.check(tool.returncode == -signal.SIGKILL,
                  f"the install did not end at {step} ({mode}): {tool.returncode} {tool.stderr}")
        desktop = e2e.Desktop(install / "bin" / "velmora-desktop", scratch / f"run-{index}")
        try:
            desktop.wait_log(lambda m: m.startswith(f"page-load finished: {desktop.backend_url}?velmora_bundle=v1-"),
                             90, f"the dashboard after a crash at {step} ({mode})")
            manifest = json.loads((install / "resources" / "backend" / "runtime-manifest.json").read_text())
            e2e.check(manifest["desktopVersion"] == kept,
                      f"after a crash at {step} ({mode}) the installation holds {manifest['desktopVersion']}")
            beside = sorted(p.name for p in apps.iterdir())
            e2e.check(beside == ["Velmora"], f"left beside the installation: {beside}")
            messages = [message for _, _, message in desktop.log_entries()]
            undone = kept == args.version
            e2e.check(any(m.startswith("undid an interrupted update" if undone else "finished an interrupted update")
                          for m in messages), f"the log does not tell the recovery: {messages[:12]}")
            e2e.check(("starting the restored program" in messages) == restarts,
                      f"the restored program was {'not ' if restarts else ''}started afresh: {messages[:12]}")
            running = Path(f"/proc/{desktop.process.pid}/exe")
            e2e.check(running.stat().st_ino == (install / "bin" / "velmora-desktop").stat().st_ino,
                      "the process does not run the program in place")
        finally:
            desktop.close()


def case_install(args, scratch):
    scratch = Path(scratch)
    prefix = scratch / "somewhere" / "Velmora"
    # Under umask 002, as on systems where a user's files are shared with the user's own group: the
    # install sets the permissions of the page channel's module folder itself, which the program
    # refuses when anyone but its owner can write there.
    subprocess.run(["cmake", "--install", args.build, "--prefix", str(prefix)], check=True, timeout=e2e.scaled(120),
                   stdout=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0o002))
    extensions = prefix / "bin" / "web-extensions"
    for entry in (extensions, extensions / "libpage-channel-web-extension.so"):
        e2e.check(entry.stat().st_mode & 0o022 == 0, f"{entry} is writable by its group or others: {entry.stat().st_mode:o}")
    for relative in ("bin/velmora-desktop", "resources/backend/runtime-manifest.json", "resources/webui/index.html",
                     "resources/icons/icon.png", "share/icons/hicolor/512x512/apps/app.velmora.desktop.png"):
        e2e.check((prefix / relative).is_file(), f"the installed folder has no {relative}")
    entry = (prefix / "share" / "applications" / "app.velmora.desktop.desktop").read_text()
    e2e.check(f'Exec="{prefix}/bin/velmora-desktop"' in entry, f"the desktop entry reads:\n{entry}")
    desktop = e2e.Desktop(prefix / "bin" / "velmora-desktop", scratch / "run")
    try:
        desktop.wait_log(lambda m: m.startswith(f"page-load finished: {desktop.backend_url}?velmora_bundle=v1-"),
                         90, "the installed program's dashboard")
    finally:
        desktop.close()


def write_install_record(install, spare_name, entries, program_files):
    """A pending record of a swap entry by entry, in the program's own format, naming the
    installation's identity: one the program did not write."""
    st = os.stat(install)

    def names(key, values):
        return key + "".join(" " + value.encode().hex() for value in values)
    (install.parent / f".{install.name}.update-journal").write_text(
        "velmora-update-journal 2\nstate pending\n"
        f"previous {st.st_dev} {st.st_ino}\nstaging .{install.name}.update-e2e\nspare {spare_name}\n"
        f"swap entries\n{names('entries', entries)}\n{names('bin', program_files)}\n")


def listing(root):
    """Every entry below `root` with its kind and size (links with their target)."""
    lines = []
    for path in sorted(Path(root).rglob("*")):
        relative = path.relative_to(root)
        if path.is_symlink():
            lines.append(f"{relative} -> {os.readlink(path)}")
        elif path.is_file():
            lines.append(f"{relative} {path.stat().st_size}")
        else:
            lines.append(f"{relative}/")
    return lines


def case_distrust(args, scratch):
    scratch = Path(scratch)
    programs = Path(args.programs)
    record_name = ".Velmora.update-journal"
    for name in ("linked", "missing"):
        apps = scratch / f"apps-{name}"
        apps.mkdir()
        install = apps / "Velmora"
        shutil.copytree(programs / "current", install, symlinks=True)
        documents = scratch / f"home-{name}" / "Documents"
        for relative in ("bin/notes.txt", "resources/photo.txt", "share/letter.txt"):
            (documents / relative).parent.mkdir(parents=True, exist_ok=True)
            (documents / relative).write_text(f"the user's {relative}\n")
        spare = apps / ".Velmora.swap-e2e"
        if name == "linked":
            spare.symlink_to(documents)
        write_install_record(install, spare.name, ["bin", "resources", "share"], ["velmora-desktop"])
        installation_before = listing(install)
        documents_before = listing(documents)
        desktop = e2e.Desktop(install / "bin" / "velmora-desktop", scratch / f"run-{name}")
        try:
            desktop.wait_log(lambda m: m.startswith(f"page-load finished: {desktop.backend_url}?velmora_bundle=v1-"),
                             90, f"the dashboard beside a record with a {name} spare folder")
            messages = [message for _, _, message in desktop.log_entries()]
            if name == "linked":
                told = f"cannot finish an interrupted update: the update record {apps / record_name} cannot be " \
                       f"followed: {spare} is a link"
                left = sorted([".Velmora.swap-e2e", record_name, "Velmora"])
            else:
                told = f"undid an interrupted update of {install}: nothing had been swapped, the installation is " \
                       "kept as it is"
                left = ["Velmora"]
            e2e.check(told in messages, f"the log does not say \"{told}\": {messages[:12]}")
            e2e.check(listing(install) == installation_before,
                      f"the installation changed ({name} spare folder): {listing(install)}")
            e2e.check(listing(documents) == documents_before, f"the user's folder changed: {listing(documents)}")
            beside = sorted(p.name for p in apps.iterdir())
            e2e.check(beside == left, f"beside the installation ({name} spare folder): {beside}")
        finally:
            desktop.close()


def case_quit_after_commit(args, scratch):
    """The dashboard installs the next version; SIGTERM reaches the program a chosen time after the
    install's record is gone (the commit done), while it restarts into the new version."""
    scratch = Path(scratch)
    programs = Path(args.programs)
    release_dir = scratch / "release"
    server = ReleaseServer(release_dir, pause=0)
    try:
        make_release(programs / "next", args.next_version, programs / "keys" / "key.sec", release_dir,
                     server.url("/packages/"))
        for index, delay in enumerate((0.0, 0.05, 0.1, 0.2)):
            apps = scratch / f"apps-{index}"
            apps.mkdir()
            install = apps / "Velmora"
            shutil.copytree(programs / "current", install, symlinks=True)
            record = apps / ".Velmora.update-journal"
            desktop = e2e.Desktop(install / "bin" / "velmora-desktop", scratch / f"run-{index}", env_extra={
                "VELMORA_DESKTOP_UPDATER_STABLE_ENDPOINT": server.url(STABLE_PATH),
                "VELMORA_DEMO_UPDATE_REPORT_URL": server.url("/report"),
            })
            try:
                e2e.wait_for(lambda: record.exists() or desktop.process.poll() is not None, 120,
                             "the install's record")
                e2e.check(desktop.process.poll() is None, "the program ended before its install")
                desktop.note_backend_children()
                end = time.monotonic() + e2e.scaled(120)
                while os.path.lexists(record) and time.monotonic() < end:
                    time.sleep(0.001)
                e2e.check(not os.path.lexists(record), "the install did not finish")
                time.sleep(delay)
                desktop.process.send_signal(signal.SIGTERM)
                exit_limit = e2e.scaled(60)
                try:
                    status = desktop.process.wait(exit_limit)
                except subprocess.TimeoutExpired:
                    raise e2e.CaseFailure(f"the program still runs {exit_limit:g} s after a SIGTERM {delay:.2f} s "
                                          "after the commit")
                messages = [message for _, _, message in desktop.log_entries()]
                starts = messages.count("desktop process starting")
                print(f"update_e2e quit_after_commit: SIGTERM {delay:.2f} s after the commit: exit status {status}, "
                      f"{starts} start(s) in the log")
                e2e.check(status == 0, f"the program ended with {status} after a SIGTERM {delay:.2f} s after "
                                       "the commit")
                manifest = json.loads((install / "resources" / "backend" / "runtime-manifest.json").read_text())
                e2e.check(manifest["desktopVersion"] == args.next_version, "the next version is not installed")
                beside = sorted(p.name for p in apps.iterdir())
                e2e.check(beside == ["Velmora"], f"left beside the installation: {beside}")
                leftover = [pid for pid in desktop.backend_pids if e2e.process_running(pid)]
                e2e.check(not leftover, f"backends left running: {leftover}")
            finally:
                desktop.close()
    finally:
        server.close()


CASES = {"update": case_update, "crash": case_crash, "install": case_install, "distrust": case_distrust,
         "quit_after_commit": case_quit_after_commit}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--next-version", required=True)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool", "import", "identify", "minisign", "tar"):
        if shutil.which(tool) is None:
            print(f"update_e2e: {tool} is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    for case in args.case or sorted(CASES):
        with tempfile.TemporaryDirectory(prefix=f"velmora-e2e-{case}-") as scratch:
            try:
                CASES[case](args, scratch)
            except (e2e.CaseFailure, subprocess.CalledProcessError) as failure:
                print(f"update_e2e {case}: FAILED: {failure}", file=sys.stderr)
                for log in sorted(Path(scratch).rglob("*.log")):
                    print(f"--- {log}\n" + log.read_text(errors="replace")[-6000:], file=sys.stderr)
                return 1
        print(f"update_e2e {case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
