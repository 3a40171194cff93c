#!/usr/bin/env python3
"""The desktop app in a real window on a private X server.

First launch, with a fresh HOME: the page loads from the embedded files and
asks for the host name and the LAN address; the window's client area is at
least 1280x800 and it carries its icons; the hostname's copy button puts
the name on the X clipboard; Help > Check for Updates... makes the page
check for updates; the user picks the dark theme, a music folder (through the native
folder dialog) and, when the app has a LAN address to serve on, narrows the
selection in the tree; the window is made larger; File > Quit (Ctrl+Q).

Second launch, same HOME: the window comes back at the larger size, the page
is dark again and sends the same folder and selection to the host without
being touched: the page's localStorage (theme, root, presets) survived.

Runs the app in a network namespace with a private address on a veth link
when it can (root and `ip`), so the server really starts without touching
this machine's network; otherwise the address is unavailable and the tree
stays empty, and the selection step is skipped with a note.

Exits 77 (skipped) when Xvfb or the X tools are missing.
"""

import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as xh  # noqa: E402

# Where the console's controls are, measured on its layout at the smallest
# window (1280 x 800 with the menu bar): the right column is 380 px wide,
# anchored to the window's right edge, and scrolls when it is taller than
# the window; the theme spot is inside the Dark button either way.
COPY_HOSTNAME = (-60, 290)
DARK_THEME = (-60, 58)
FIRST_TREE_CHECKBOX = (47, 209)
# The native menu bar: Help, and the first entry of its menu.
HELP_MENU = (219, 12)
CHECK_FOR_UPDATES = (292, 37)
MIN_WINDOW = (1280, 800)
LARGER = (1400, 950)


def at(window_width, spot):
    x, y = spot
    return (window_width + x if x < 0 else x), y


def find_change_button(capture):
    """The folder's "Change" button: the only green text in the right column."""
    width, height, _ = capture
    points = [(x, y) for y in range(380, min(height, 900)) for x in range(width - 380, width)
              if (lambda r, g, b: g > r + 40 and g > b + 10)(*xh.pixel(capture, x, y))]
    assert points, "no Change button in the storage section"
    return sum(p[0] for p in points) // len(points), sum(p[1] for p in points) // len(points)


def set_paths_args(text):
    message = json.loads(text)
    if message.get("cmd") != "set_paths":
        return None
    return message["args"]


def last_set_paths(app):
    calls = [set_paths_args(t) for _, t in app.messages()]
    calls = [c for c in calls if c]
    return calls[-1] if calls else None


def wait_start_calls(app):
    app.wait_message("the page to ask get_hostname", lambda t: '"cmd":"get_hostname"' in t)
    app.wait_message("the page to ask get_ip_address", lambda t: '"cmd":"get_ip_address"' in t)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def first_launch(exe, screen, env, prefix, music, shots, lan):
    app = xh.App(exe, env, prefix)
    try:
        wait_start_calls(app)
        window = app.find_window(screen.env)
        screen.wait_stable(window, "the first page to finish drawing")

        width, height = screen.geometry(window)
        capture = screen.capture(window)
        bar = xh.menu_bar_height(capture)
        check(10 < bar < 60, f"no menu bar found above the page (measured {bar} rows)")
        client = (width, height - bar)
        print(f"first launch: window {width}x{height}, menu bar {bar} px, client area {client[0]}x{client[1]}")
        # The smallest window, menu bar included, fits a screen of the
        # minimum size, and the first launch opens at that size.
        check((width, height) == MIN_WINDOW, f"first window {width}x{height}, expected {MIN_WINDOW}")
        hints = screen.run("xprop", "-id", window, "WM_NORMAL_HINTS", text=True).stdout
        check(f"minimum size: {MIN_WINDOW[0]} by {MIN_WINDOW[1]}" in hints, f"minimum size hints: {hints}")
        # The page starts in the light palette (the system default here).
        check(xh.brightness(xh.pixel(capture, 400, 400)) > 150, "the page did not start in the light palette")
        screen.save_png(window, os.path.join(shots, "console-first-launch.png"))
        icon = screen.run("xprop", "-id", window, "_NET_WM_ICON", text=True).stdout
        check("Icon (32 x 32)" in icon and "Icon (128 x 128)" in icon, "the window has not got its icons")

        # Copy the host name.
        screen.click(window, *at(width, COPY_HOSTNAME))
        hostname = os.uname().nodename
        xh.wait_for("the host name on the X clipboard", lambda: screen.clipboard() == hostname, timeout=15)
        print(f"copy button put {hostname!r} on the clipboard")

        # Help > Check for Updates... reaches the page as its event: the page
        # starts a second update check (its first runs at start).
        def update_checks():
            return sum('"cmd":"updater.check"' in t for _, t in app.messages())
        xh.wait_for("the page's start-up update check", lambda: update_checks() == 1)
        screen.click(window, *HELP_MENU)
        screen.click(window, *CHECK_FOR_UPDATES)
        xh.wait_for("an update check asked from the Help menu", lambda: update_checks() == 2, timeout=15)
        print("Help > Check for Updates... made the page check for updates")

        # Dark theme.
        screen.click(window, *at(width, DARK_THEME))
        xh.wait_for("the dark palette", lambda: xh.brightness(xh.pixel(screen.capture(window), 400, 400)) < 60)

        # Pick the music folder in the native dialog.
        screen.click(window, *find_change_button(screen.capture(window)))
        screen.choose_in_folder_dialog("^Choose the folder to share$", music)
        app.wait_message("set_paths with the chosen folder",
                         lambda t: (set_paths_args(t) or {}).get("path") == music, timeout=30)

        if lan:
            app.wait_message("the page to list the folder", lambda t: '"cmd":"list_files"' in t, timeout=30)
            screen.wait_stable(window, "the tree to finish drawing")
            before = last_set_paths(app)
            screen.click(window, *FIRST_TREE_CHECKBOX)
            app.wait_message("set_paths with the narrowed selection",
                             lambda t: (set_paths_args(t) or {}).get("selectedRoots", before["selectedRoots"])
                             != before["selectedRoots"], timeout=30)
        chosen = last_set_paths(app)
        print(f"first launch sent set_paths {json.dumps(chosen)}")

        screen.resize(window, *LARGER)
        xh.wait_for("the larger window", lambda: screen.geometry(window) == LARGER)
        screen.wait_stable(window, "the page to draw at the larger size")
        screen.save_png(window, os.path.join(shots, "console-dark-with-library.png"))

        screen.focus(window)
        screen.keys("ctrl+q")
        status = app.wait_exit()
        check(status == 0, f"Quit ended the app with status {status}:\n{app.log_text()}")
        return chosen
    finally:
        app.kill()


def second_launch(exe, screen, env, prefix, chosen, shots):
    app = xh.App(exe, env, prefix)
    try:
        wait_start_calls(app)
        window = app.find_window(screen.env)
        # The page sends the stored folder and selection on its own after
        # its quiet period.
        _, text = app.wait_message("set_paths from the stored settings", lambda t: set_paths_args(t) is not None,
                                   timeout=30)
        restored = set_paths_args(text)
        print(f"second launch sent set_paths {json.dumps(restored)}")
        check(restored == chosen, f"stored settings not restored: sent {restored}, expected {chosen}")

        screen.wait_stable(window, "the restored page to finish drawing")
        size = screen.geometry(window)
        print(f"second launch: window {size[0]}x{size[1]}")
        check(size == LARGER, f"window size not restored: {size}, expected {LARGER}")
        check(xh.brightness(xh.pixel(screen.capture(window), 400, 400)) < 60, "the dark theme was not restored")
        screen.save_png(window, os.path.join(shots, "console-restarted.png"))

        screen.focus(window)
        screen.keys("ctrl+q")
        check(app.wait_exit() == 0, "Quit failed on the second launch")
    finally:
        app.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()

    missing = xh.missing_tools()
    if missing:
        print(f"SKIPPED: the window test needs {', '.join(missing)} (scripts/install-deps installs them)")
        return 77

    os.makedirs(args.screenshots, exist_ok=True)
    root = xh.temp_root()
    server = xh.XServer()
    ns = xh.NetNamespace.create()
    try:
        if ns is None:
            print("note: no network namespace (needs root and ip): the app has no LAN address and the "
                  "selection step is skipped")
        env, music = xh.fresh_home(root)
        env.update(server.env())
        screen = xh.Screen(server.env())
        prefix = ns.prefix() if ns else []
        chosen = first_launch(args.app, screen, env, prefix, music, args.screenshots, lan=ns is not None)
        state_file = os.path.join(env["XDG_CONFIG_HOME"], "CorvaneSync", "window-state.json")
        with open(state_file) as f:
            print(f"saved window state: {f.read().strip()}")
        second_launch(args.app, screen, env, prefix, chosen, args.screenshots)
    finally:
        if ns:
            ns.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
