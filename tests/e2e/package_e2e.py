#!/usr/bin/env python3
"""End-to-end run of velmora-desktop as the Debian package installs it.

The installed program reaches its demo dashboard on a private X server. The dashboard checks for
an update at a release server run here that offers a newer version; the check answers that the
package manager updates this installation: it never reads the release manifest, so the newer
version is not seen and nothing is downloaded. Closing the window quits the program with 0 and
leaves no backend behind.

    package_e2e.py --exe /opt/velmora/bin/velmora-desktop --version 4.29.3
"""

import argparse
import json
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import desktop_e2e as e2e  # noqa: E402  (the shared X server, process and log helpers)
from update_e2e import STABLE_PATH, ReleaseServer  # noqa: E402

PACKAGE_MANAGED = "Updates for this installation come from the system package manager."


def run_installed(args, scratch):
    release_dir = scratch / "release"
    release_dir.mkdir()
    # What a self-updating installation would install: a version above any this test builds.
    (release_dir / "latest.json").write_text(json.dumps({
        "version": "999.0.0",
        "platforms": {platform: {"url": "velmora-desktop-999.0.0.tar.gz", "signature": "untrusted comment: none\n"}
                      for platform in ("linux-x86_64", "linux-aarch64")},
    }), encoding="utf-8")
    server = ReleaseServer(release_dir)
    desktop = None
    try:
        desktop = e2e.Desktop(args.exe, scratch / "run", state={"closeToTray": False}, env_extra={
            "VELMORA_DESKTOP_UPDATER_STABLE_ENDPOINT": server.url(STABLE_PATH),
            "VELMORA_DEMO_UPDATE_REPORT_URL": server.url("/report"),
        })
        desktop.wait_log(lambda m: m.startswith(f"page-load finished: {desktop.backend_url}?velmora_bundle=v1-"),
                         90, "the installed program's dashboard")
        check = e2e.wait_for(lambda: next((value for kind, value in server.reported() if kind == "check"), None),
                             90, "the dashboard's update check")
        e2e.check(check == {"ok": False, "reason": PACKAGE_MANAGED, "currentVersion": args.version,
                            "latestVersion": args.version, "hasUpdate": False, "manualDownloadRequired": False},
                  f"the update check answered {check}")
        desktop.screenshot("package-dashboard")
        desktop.note_backend_children()
        e2e.check(desktop.backend_pids, "no backend child of the installed program was seen")
        code = desktop.quit_by_closing_window()
        e2e.check(code == 0, f"the installed program exited with {code}:\n{desktop.stderr_text()}")
        left = [pid for pid in desktop.backend_pids if e2e.process_running(pid)]
        e2e.check(not left, f"backends left running: {left}")
    finally:
        if desktop is not None:
            desktop.close()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    for tool in ("Xvfb", "xdotool", "import", "identify"):
        if shutil.which(tool) is None:
            print(f"package_e2e: {tool} is missing (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory(prefix="velmora-e2e-package-") as scratch:
        try:
            run_installed(args, Path(scratch))
        except e2e.CaseFailure as failure:
            print(f"package_e2e: FAILED: {failure}", file=sys.stderr)
            for log in sorted(Path(scratch).rglob("*.log")):
                print(f"--- {log}\n" + log.read_text(errors="replace")[-6000:], file=sys.stderr)
            return 1
    print("package_e2e: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
