#!/usr/bin/env python3
"""Links dragged onto the app's window from another program, as a user
would drag them from a web page in a browser: a javascript: link, a data:
page and a file: page, each with a script that tries to call the host.

What must hold for each: the drag really happens (the source says it began
and ended), no call reaches the host from it, and the window still shows
the console: Help > Check for Updates... still reaches the page, which
answers by asking the host.

Under Xvfb the web engine offers no action for these drags even when the
page does not refuse them, so this test shows that the window survives a
drop and that nothing reaches the host; the page's own refusal of drops
is shown with a real drag in Chromium (ui/e2e).

Exits 77 (skipped) when Xvfb or the X tools are missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as xh  # noqa: E402

from xvfb_app_test import CHECK_FOR_UPDATES, HELP_MENU  # noqa: E402

SOURCE_CORNER = (1380, 860)  # where the drag source puts its window
SOURCE_AT = (1480, 910)      # the middle of the drag source's window
DROP_AT = (640, 450)     # the middle of the console


def call_script(call_id):
    return ("(window.corvane || window.webkit.messageHandlers.corvane).postMessage("
            f"JSON.stringify({{id:{call_id},cmd:'get_path',args:{{}}}}))")


def links(folder):
    page = os.path.join(folder, "dropped.html")
    with open(page, "w") as f:
        f.write(f"<!doctype html><p>not the console</p><script>{call_script(900003)}</script>")
    return [
        ("javascript", 900001, "javascript:" + call_script(900001)),
        ("data", 900002, "data:text/html,<p>not the console</p><script>" + call_script(900002) + "</script>"),
        ("file", 900003, "file://" + page),
    ]


class DragSource:
    def __init__(self, exe, env, link):
        full_env = dict(os.environ)
        full_env.update(env)
        full_env["GDK_BACKEND"] = "x11"
        full_env["NO_AT_BRIDGE"] = "1"
        self.proc = subprocess.Popen([exe, link], env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def said(self, prefix):
        with self.lock:
            return next((l for l in self.lines if l.startswith(prefix)), None)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def shown_at(screen, window, corner):
    out = screen.run("xwininfo", "-id", window, text=True).stdout
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", out)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", out)
    return "IsViewable" in out and x and y and (int(x.group(1)), int(y.group(1))) == corner


def drag(screen, source, start, end, steps=24):
    screen.run("xdotool", "mousemove", "--sync", str(start[0]), str(start[1]))
    screen.run("xdotool", "mousedown", "1")
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        screen.run("xdotool", "mousemove", "--sync", str(x), str(y))
    # The target answers each motion asynchronously (the web engine asks its
    # page). Keep moving over it until it offers an action, or for a few
    # seconds when it offers none, then drop.
    wiggle = [0]

    def offered():
        wiggle[0] += 1
        screen.run("xdotool", "mousemove", "--sync", str(end[0] + wiggle[0] % 5), str(end[1]))
        return source.said("target offers action")
    try:
        xh.wait_for("the window to offer an action for the drop", offered, timeout=3, interval=0.1)
    except xh.Timeout:
        pass
    screen.run("xdotool", "mouseup", "1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--drag-source", required=True)
    args = parser.parse_args()

    missing = xh.missing_tools()
    if missing:
        print(f"SKIPPED: the drop test needs {', '.join(missing)} (scripts/install-deps installs them)")
        return 77

    root = xh.temp_root()
    server = xh.XServer()
    app = None
    try:
        env, _ = xh.fresh_home(root)
        env.update(server.env())
        screen = xh.Screen(server.env())
        app = xh.App(args.app, env)
        window = app.find_window(screen.env)
        screen.wait_stable(window, "the console to finish drawing")

        def update_checks():
            return sum('"cmd":"updater.check"' in t for _, t in app.messages())
        xh.wait_for("the page's start-up update check", lambda: update_checks() >= 1)

        for name, call_id, link in links(root):
            source = DragSource(args.drag_source, server.env(), link)
            try:
                source_window = xh.wait_for("the drag source's window", lambda: screen.find("^Corvane drag source$"))
                # Found by its name, it may not be mapped yet or still be
                # where it was made; a press then misses it and no drag
                # begins (seen on a loaded machine).
                xh.wait_for("the drag source's window to show at its place",
                            lambda: shown_at(screen, source_window, SOURCE_CORNER))
                drag(screen, source, SOURCE_AT, DROP_AT)
                xh.wait_for(f"the {name} drag to begin", lambda: source.said("drag began"), timeout=10)
                ended = xh.wait_for(f"the {name} drag to end", lambda: source.said("drag ended"), timeout=15)
            finally:
                source.close()
            # The console must still be there and still be the one that
            # talks to the host: the menu's event reaches it and it asks.
            before = update_checks()
            screen.click(window, *HELP_MENU)
            screen.click(window, *CHECK_FOR_UPDATES)
            xh.wait_for(f"the console to answer the menu after the {name} drop",
                        lambda: update_checks() > before, timeout=15)
            called = [t for _, t in app.messages() if f'"id":{call_id}' in t]
            if called:
                raise AssertionError(f"the dropped {name} link reached the host: {called}")
            refused = [l for _, l in app.lines if "refused" in l]
            offer = source.said("target offers action") or "the window offered no action"
            print(f"{name}: {offer}; {ended}; no call reached the host; the console answered the menu; "
                  f"the app said: {refused[-1] if refused else 'nothing'}")

        screen.focus(window)
        screen.keys("ctrl+q")
        status = app.wait_exit()
        if status != 0:
            raise AssertionError(f"Quit ended the app with status {status}:\n{app.log_text()}")
    finally:
        if app:
            app.kill()
        server.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
