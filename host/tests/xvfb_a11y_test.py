#!/usr/bin/env python3
"""The library tree as a screen reader gets it from the real window.

Starts a session D-Bus and the accessibility bus, runs the app on them (GTK's
bridge loaded, the web engine answering), picks a small music folder through
the native dialog and reads the console over the bus with pyatspi, as a
screen reader does: the tree named "Library" with one tree item per row,
each named by its label, with its level, its open or shut state and its tick
(checked, mixed or neither). Then the keyboard: the arrows move the focus,
which the bus reports on the right item; Right opens a folder and its
children appear a level deeper (files with nothing to open); Space ticks;
Left shuts the folder again.

Each look at the bus is a short run of this script in a process of its own
(--read): the bus's client library answers some of the bus's signals with
calls of its own while it waits for a reply, which can hang a client that
runs no event loop, and a fresh process also has nothing cached from an
earlier look.

Runs the app in a network namespace with a private address, as the window
test does: without a LAN address the app lists no folder, so the test needs
root and `ip`.

Exits 77 (skipped) when Xvfb, the X tools, the accessibility bus or pyatspi
are missing, or no network namespace can be made.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as xh  # noqa: E402

# A small library: three artists, two of them with two albums.
LIBRARY = [
    "Aster Vale/Low Tide/01 Harbour Lights.flac",
    "Aster Vale/Low Tide/02 Undertow.flac",
    "Aster Vale/Night Ferry/01 Night Ferry.mp3",
    "Brook Lindqvist/Paper Birds/01 Paper Birds.mp3",
    "Brook Lindqvist/Paper Birds/02 Glasshouse.mp3",
    "Brook Lindqvist/Quiet Rooms/01 Quiet Rooms.mp3",
    "Cinder Row/Static Bloom/01 Static Bloom.flac",
]
ARTISTS = ["Aster Vale", "Brook Lindqvist", "Cinder Row"]

# The states a screen reader speaks for a row, in the order shown.
SHOWN_STATES = ["expandable", "expanded", "checkable", "checked", "indeterminate", "focused"]


# ---- The reader: one look at the bus, in a process of its own --------------

def reader_main(args):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    import pyatspi

    desktop = pyatspi.Registry.getDesktop(0)
    # Caching on: the client then takes the states a signal brings as they
    # are, instead of asking the app for them in the middle of another call.
    desktop.set_cache_mask(Atspi.Cache.DEFAULT)
    app = next((a for a in desktop if a is not None and a.name == "CorvaneSync"), None)
    if app is None:
        print(json.dumps(None))
        return 0

    def states(acc):
        return sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())

    if args.press is not None:
        button = pyatspi.findDescendant(app, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON
                                        and a.name == args.press)
        if button is None:
            print(json.dumps(None))
            return 0
        button.queryAction().doAction(0)
        print(json.dumps(True))
        return 0

    # The tree by its role, or whatever the page marked as one, so that a
    # failure shows what the bus makes of it.
    tree = pyatspi.findDescendant(app, lambda a: a.getRole() in (pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE)
                                  or a.get_attributes().get("xml-roles") == "tree")
    if tree is None:
        print(json.dumps({"tree": None, "rows": []}))
        return 0
    rows = []
    for item in tree:
        if item is None:
            continue
        box = item.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        level = item.get_attributes().get("level")
        rows.append({"role": item.getRoleName(), "name": item.name, "level": int(level) if level else None,
                     "states": states(item), "box": [box.x, box.y, box.width, box.height]})
    print(json.dumps({"tree": {"role": tree.getRoleName(), "name": tree.name, "states": states(tree)},
                      "rows": rows}))
    return 0


def reader_python():
    """A Python that has pyatspi: this one, or the system's when this one
    is a version manager's of its own that does not see Debian's packages."""
    probe = "import gi; gi.require_version('Atspi', '2.0'); import pyatspi"
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if os.access(python, os.X_OK) and subprocess.run([python, "-c", probe], capture_output=True).returncode == 0:
            return python
    return None


class Bus:
    """Looks at the app over the accessibility bus, one process a look."""

    def __init__(self, python, env):
        self.python = python
        self.env = dict(os.environ)
        self.env.update(env)

    def _ask(self, *args):
        try:
            r = subprocess.run([self.python, os.path.abspath(__file__), "--reader", *args], env=self.env,
                               capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            return None  # a look that hung is no answer: the next one asks again
        if r.returncode != 0:
            raise AssertionError(f"the bus reader failed:\n{r.stderr[-2000:]}")
        return json.loads(r.stdout)

    def read(self):
        return self._ask()

    def press(self, name):
        return self._ask("--press", name)


def render(look):
    def shown(states):
        return " ".join(s for s in SHOWN_STATES if s in states)
    tree = look["tree"]
    lines = [f'{tree["role"]} "{tree["name"]}"  [{shown(tree["states"])}]']
    for row in look["rows"]:
        indent = "  " * ((row["level"] or 1) - 1)
        lines.append(f'  {indent}{row["role"]} "{row["name"]}"  level {row["level"]}  [{shown(row["states"])}]')
    return "\n".join(lines)


# ---- The test ----------------------------------------------------------------

def write_library(folder):
    for rel in LIBRARY:
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"\0" * 2000)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def tick(row):
    if "indeterminate" in row["states"]:
        return "mixed"
    return "checked" if "checked" in row["states"] else "unchecked"


def focused(look):
    return [row["name"] for row in look["rows"] if "focused" in row["states"]]


def by_name(look):
    return {row["name"]: row for row in look["rows"]}


def run(exe, screen, env, prefix, music, bus):
    app = xh.App(exe, env, prefix, accessible=True)
    try:
        window = app.find_window(screen.env)
        app.wait_message("the page to ask for the address", lambda t: '"cmd":"get_ip_address"' in t)

        # The first launch asks for a folder; a screen reader user presses
        # the button through the bus.
        xh.wait_for("the Choose a folder button on the bus", lambda: bus.press("Choose a folder"))
        screen.choose_in_folder_dialog("^Choose the folder to share$", music)
        app.wait_message("the page to list the folder", lambda t: '"cmd":"list_files"' in t, timeout=30)

        last = [None]

        def tree_with(what, predicate):
            def probe():
                app.check_alive()
                look = bus.read()
                if look is None or look["tree"] is None:
                    return None
                last[0] = look
                try:
                    return look if predicate(look) else None
                except KeyError:  # a row not (or no longer) there
                    return None
            try:
                return xh.wait_for(what, probe, timeout=30, interval=0.2)
            except xh.Timeout:
                shown = render(last[0]) if last[0] else "(no tree on the bus)"
                raise AssertionError(f"timed out waiting for {what}; the bus shows:\n{shown}")

        look = tree_with("the artists as rows of the tree", lambda look: [r["name"] for r in look["rows"]] == ARTISTS)
        print("The library tree on the bus, as listed:\n" + render(look))
        tree = look["tree"]
        check(tree["role"] in ("tree", "tree table") and tree["name"] == "Library",
              f'the library reads as {tree["role"]} "{tree["name"]}", not as the tree "Library"')
        for row in look["rows"]:
            check(row["role"] == "tree item", f'{row["name"]!r} reads as a {row["role"]}, not a tree item')
            check(row["level"] == 1, f'{row["name"]!r} is at level {row["level"]}, not 1')
            check("expandable" in row["states"] and "expanded" not in row["states"],
                  f'the folder {row["name"]!r} does not read as a shut folder: {row["states"]}')
            # Nothing ticked shares everything: every row reads ticked.
            check(tick(row) == "checked", f'{row["name"]!r} reads {tick(row)}, not checked')

        # Into the tree with the pointer on the first row, right of its box
        # and chevron, where a click only focuses the row.
        x, y, width, height = look["rows"][0]["box"]
        screen.focus(window)
        screen.run("xdotool", "mousemove", str(x + width - 20), str(y + height // 2), "click", "1")
        tree_with("the focus on the first artist", lambda look: focused(look) == ["Aster Vale"])

        screen.keys("Down")
        tree_with("the focus on the second artist, and only there", lambda look: focused(look) == ["Brook Lindqvist"])

        screen.keys("Right")
        opened = [("Aster Vale", 1), ("Brook Lindqvist", 1), ("Paper Birds", 2), ("Quiet Rooms", 2), ("Cinder Row", 1)]
        look = tree_with("the second artist open with its albums a level deeper",
                         lambda look: [(r["name"], r["level"]) for r in look["rows"]] == opened
                         and "expanded" in by_name(look)["Brook Lindqvist"]["states"])
        print("After Down, Right:\n" + render(look))
        for name in ["Paper Birds", "Quiet Rooms"]:
            row = by_name(look)[name]
            check(row["role"] == "tree item" and "expandable" in row["states"] and tick(row) == "checked",
                  f"the album {name!r} reads as {row['role']} {row['states']}")

        # An album opened: its files a level deeper, with nothing to open.
        screen.keys("Down")
        tree_with("the focus on the first album", lambda look: focused(look) == ["Paper Birds"])
        screen.keys("Right")
        songs = ["01 Paper Birds.mp3", "02 Glasshouse.mp3"]
        look = tree_with("the album open with its files", lambda look: [
            (r["name"], r["level"]) for r in look["rows"]][3:5] == [(song, 3) for song in songs])
        for name in songs:
            row = by_name(look)[name]
            check(row["role"] == "tree item" and "expandable" not in row["states"] and "expanded" not in row["states"],
                  f"the file {name!r} reads as {row['role']} {row['states']}")

        # Ticking one album while everything is shared shares that album
        # alone: its artist reads half ticked, the other rows unticked.
        screen.keys("space")
        ticks = {"Aster Vale": "unchecked", "Brook Lindqvist": "mixed", "Paper Birds": "checked",
                 songs[0]: "checked", songs[1]: "checked", "Quiet Rooms": "unchecked", "Cinder Row": "unchecked"}
        look = tree_with("one album ticked and its artist half ticked",
                         lambda look: {r["name"]: tick(r) for r in look["rows"]} == ticks
                         and focused(look) == ["Paper Birds"])
        print("After Down, Right, Space:\n" + render(look))

        # Up to the first artist, unticked, and tick it.
        screen.keys("Up", "Up")
        tree_with("the focus back on the first artist", lambda look: focused(look) == ["Aster Vale"])
        screen.keys("space")
        tree_with("the first artist ticked", lambda look: tick(by_name(look)["Aster Vale"]) == "checked"
                  and tick(by_name(look)["Paper Birds"]) == "checked")

        # Down to the open artist and shut it: its albums leave the tree.
        screen.keys("Down", "Left")
        look = tree_with("the second artist shut again, still focused",
                         lambda look: [r["name"] for r in look["rows"]] == ARTISTS
                         and "expanded" not in by_name(look)["Brook Lindqvist"]["states"]
                         and focused(look) == ["Brook Lindqvist"])
        print("After Up, Up, Space, Down, Left:\n" + render(look))

        screen.focus(window)
        screen.keys("ctrl+q")
        status = app.wait_exit()
        check(status == 0, f"Quit ended the app with status {status}:\n{app.log_text()}")
    finally:
        app.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app")
    parser.add_argument("--reader", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--press", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reader:
        return reader_main(args)
    if not args.app:
        parser.error("--app is required")

    missing = xh.missing_tools() + xh.missing_accessibility_tools()
    if missing:
        print(f"SKIPPED: the accessibility test needs {', '.join(missing)} (scripts/install-deps installs them)")
        return 77
    python = reader_python()
    if python is None:
        print("SKIPPED: the accessibility test needs pyatspi (python3-pyatspi; scripts/install-deps installs it)")
        return 77

    root = xh.temp_root()
    server = xh.XServer()
    ns = xh.NetNamespace.create()
    bus = None
    try:
        if ns is None:
            print("SKIPPED: the accessibility test needs a network namespace (root and ip): without a LAN "
                  "address the app lists no folder")
            return 77
        bus = xh.AccessibilityBus(root, server.env())
        env, _ = xh.fresh_home(root)
        music = os.path.join(env["HOME"], "Library")
        write_library(music)
        env.update(server.env())
        env.update(bus.env())
        screen = xh.Screen(server.env())
        run(args.app, screen, env, ns.prefix(), music, Bus(python, {**server.env(), **bus.env()}))
    finally:
        if bus:
            bus.close()
        if ns:
            ns.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)
    print("The library reads as a tree on the accessibility bus, and follows the keyboard.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
