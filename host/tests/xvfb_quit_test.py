#!/usr/bin/env python3
"""Quitting the real app while it serves and a phone is downloading.

The first launch picks the music folder (a library with one large file) in
the native dialog; every launch after that restores it and starts serving on
its own. Each round: the app starts, serves, a download of the large file is
under way from inside the namespace (slowly, so it can't finish), then
Ctrl+Q. The app must end with status 0 within 2 s of the key, with nothing
on standard error that a sanitizer, an abort, a failed check or a thread of
ours still running at the end would print, and nothing may answer on the
port afterwards. The time of every quit is printed.

Needs root and `ip` for the namespace (the app only serves on a private LAN
address); exits 77 (skipped) without them or without Xvfb.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as xh  # noqa: E402
from xvfb_app_test import find_change_button, set_paths_args  # noqa: E402

BAD_SIGNS = ["AddressSanitizer", "runtime error:", "LeakSanitizer", "terminate called", "Aborted",
             "tasks still running", "threads of ours still running", "could not"]
PORT = 41324


def bad_lines(app):
    return [line for _, line in app.lines if any(sign in line for sign in BAD_SIGNS)]


def start_slow_download(ns, folder):
    """Waits for the server to answer, then downloads the library's large
    file from inside the namespace, slowly enough that it is still under way
    when the app ends. Returns the client once the first bytes are in."""
    out = os.path.join(folder, "download.part")
    if os.path.exists(out):
        os.remove(out)
    xh.wait_for("the server to answer", lambda: subprocess.run(
        ns.prefix() + ["curl", "-s", "-o", "/dev/null", "--max-time", "2", f"http://{ns.ADDRESS}:{PORT}/files"])
        .returncode == 0, timeout=30)
    download = subprocess.Popen(ns.prefix() + ["curl", "-s", "--limit-rate", "200k", "-o", out,
                                               f"http://{ns.ADDRESS}:{PORT}/file/Big/long.flac"])
    xh.wait_for("the download to start", lambda: os.path.exists(out) and os.path.getsize(out) > 0, timeout=15)
    return download


def add_large_file(music):
    os.makedirs(os.path.join(music, "Big"))
    with open(os.path.join(music, "Big", "long.flac"), "wb") as f:
        f.truncate(64 * 1024 * 1024)


def one_round(exe, screen, env, ns, music, first):
    app = xh.App(exe, env, ns.prefix())
    download = None
    try:
        window = app.find_window(screen.env)
        screen.wait_stable(window, "the page to finish drawing")
        if first:
            screen.click(window, *find_change_button(screen.capture(window)))
            screen.choose_in_folder_dialog("^Choose the folder to share$", music)
        app.wait_message("set_paths with the folder", lambda t: (set_paths_args(t) or {}).get("path") == music,
                         timeout=30)
        download = start_slow_download(ns, env["HOME"])

        screen.focus(window)
        pressed = time.monotonic()
        screen.keys("ctrl+q")
        status = app.wait_exit(timeout=30)
        took = time.monotonic() - pressed
        bad = bad_lines(app)
        if status != 0 or bad:
            raise AssertionError(f"Quit ended with status {status}:\n" + "\n".join(bad or [app.log_text()]))
        if took > 2.0:
            raise AssertionError(f"Quit took {took:.2f} s")
        # Nothing of the app serves any more. (The kernel still delivers what
        # it had queued to the slow download before it sees the close.)
        refused = subprocess.run(ns.prefix() + ["curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                                f"http://{ns.ADDRESS}:{PORT}/files"]).returncode
        if refused != 7:
            raise AssertionError(f"after the quit the port still answers (curl status {refused})")
        return took
    finally:
        if download and download.poll() is None:
            download.kill()
        app.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    missing = xh.missing_tools()
    if missing:
        print(f"SKIPPED: the quit test needs {', '.join(missing)} (scripts/install-deps installs them)")
        return 77
    ns = xh.NetNamespace.create()
    if ns is None:
        print("SKIPPED: the quit test needs root and ip for a network namespace to serve in")
        return 77
    root = xh.temp_root()
    server = xh.XServer()
    try:
        env, music = xh.fresh_home(root)
        add_large_file(music)
        env.update(server.env())
        screen = xh.Screen(server.env())
        times = [one_round(args.app, screen, env, ns, music, first=(n == 0)) for n in range(args.rounds)]
        print(f"{len(times)} quits with a download under way: " + ", ".join(f"{t:.2f} s" for t in times) +
              f" (longest {max(times):.2f} s)")
    finally:
        ns.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
