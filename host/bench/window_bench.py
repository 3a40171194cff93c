#!/usr/bin/python3
"""Benchmark of the desktop app in a real window under Xvfb (not a test).

  host/bench/window_bench.py --app build/bin/CorvaneSync [--runs 5] [--files 100000]

(Debian's /usr/bin/python3: it reads pixels through libX11 with ctypes.)

Figures, each the median of --runs launches:

1. launch -> page painted: from starting the process to the first moment
   the window shows the drawn page; also to the page's first call
   (get_hostname, sent from the page's first effect, right after its first
   render). Target: 1.5 s on a first launch, 1.0 s on later ones.
2. list_files for a library of about --files files: from the moment the host
   starts running the answer script in the page (the listing is scanned and
   serialised by then) to the tree's first row on screen; with the
   scan, and the time the page spent in the answer script (JSON.parse and
   the state update). Target: 1.0 s.
3. RSS of the host process and of the engine's web process after the list
   is shown.

"Painted" is seen by reading rows of the window's pixels from the X server
every 5 ms. The app runs in a network namespace with a private
address (needs root), so the page's set_paths succeeds and it asks for the
list; the library is made with corvane-sync-server/bench/make_library.py.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import xvfb_harness as xh  # noqa: E402

MAKE_LIBRARY = os.path.join(here, "..", "..", "corvane-sync-server", "bench", "make_library.py")


def first_drawn(rows, window, timeout=60):
    """Monotonic time at which the row through the console's title first
    shows more than a flat colour: the page has painted its content."""
    def check():
        pixels = rows.row(window, 95, 0, 1280)
        return time.monotonic() if pixels and len(set(pixels)) > 2 else None
    return xh.wait_for("a drawn page", check, timeout, interval=0.005)


def tree_drawn(rows, window, timeout=120):
    """Monotonic time at which the tree's first row is drawn (the library
    panel's upper left is no longer flat)."""
    def check():
        for y in (190, 198, 206):
            pixels = rows.row(window, y, 20, 380)
            if pixels and len(set(pixels)) > 2:
                return time.monotonic()
        return None
    return xh.wait_for("the tree", check, timeout, interval=0.005)


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    except (OSError, AttributeError):
        return None


def web_process_pids():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == "WebKitWebProces":
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def make_library(root, files):
    """A library of about `files` syncable files in root/library; its path."""
    library = os.path.join(root, "library")
    # The generator's albums hold 21 syncable files of 22.
    subprocess.run([sys.executable, MAKE_LIBRARY, library, str(files * 22 // 21 + 22)], check=True,
                   capture_output=True)
    return library


def first_page(app, screen):
    """The app's window once its first page has asked for the address and settled."""
    window = app.find_window(screen.env)
    app.wait_message("get_ip_address", lambda m: '"get_ip_address"' in m)
    screen.wait_stable(window, "the first page")
    return window


def choose_folder(app, screen, window, folder):
    """First launch of a HOME: pick the library in the folder dialog, as a user would."""
    import xvfb_app_test as t  # the dialog steps live with the window test
    screen.click(window, *t.find_change_button(screen.capture(window)))
    screen.choose_in_folder_dialog("^Choose the folder to share$", folder)
    app.wait_message("set_paths", lambda m: f'"path":{json.dumps(folder)}' in m)


def quit_app(app, screen, window):
    screen.focus(window)
    screen.keys("ctrl+q")
    app.wait_exit(120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--no-compositing", action="store_true",
                        help="run WebKit without accelerated compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1): "
                             "under Xvfb compositing runs on software GL")
    args = parser.parse_args()
    if args.no_compositing:
        os.environ["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"

    missing = xh.missing_tools()
    if missing:
        print(f"needs {', '.join(missing)}")
        return 1

    root = xh.temp_root()
    server = xh.XServer()
    ns = xh.NetNamespace.create()
    screen = xh.Screen(server.env())
    rows = xh.RowReader(server.display)
    try:
        # --- 1. launch -> painted: first launches (a fresh HOME each: no
        # engine caches yet), then later launches of one HOME.
        def launch(env):
            app = xh.App(args.app, env)
            try:
                window = app.find_window(screen.env)
                painted = first_drawn(rows, window) - app.started
                t, _ = app.wait_message("get_hostname", lambda m: '"get_hostname"' in m)
                quit_app(app, screen, window)
                return painted, t - app.started
            finally:
                app.kill()

        def home(name):
            env, _ = xh.fresh_home(os.path.join(root, name))
            env.update(server.env())
            return env

        first = [launch(home(f"first{i}")) for i in range(args.runs)]
        warm_home = home("warm")
        launch(warm_home)
        later = [launch(warm_home) for _ in range(args.runs)]

        # --- 2. list_files for a large library --------------------------
        if ns is None:
            print("list_files figures need root for a network namespace; skipped")
            list_figures = None
        else:
            library = make_library(root, args.files)
            env, _ = xh.fresh_home(os.path.join(root, "big"))
            env.update(server.env())
            app = xh.App(args.app, env, ns.prefix())
            try:
                window = first_page(app, screen)
                choose_folder(app, screen, window, library)
                app.wait_line("the listing", r"running a script of \d+ bytes", timeout=120)
                tree_drawn(rows, window)
                quit_app(app, screen, window)
            finally:
                app.kill()

            runs = []
            for i in range(args.runs):
                app = xh.App(args.app, env, ns.prefix())
                try:
                    window = app.find_window(screen.env)
                    asked, _ = app.wait_message("list_files", lambda m: '"list_files"' in m, timeout=60)
                    started, m = app.wait_line("the listing", r"running a script of (\d+) bytes", timeout=120)
                    drawn = tree_drawn(rows, window)
                    _, ran = app.wait_line("the script's end", r"a script of \d+ bytes ran in the page in ([\d.]+) ms")
                    host_rss = rss_kib(app.proc.pid)
                    web_rss = [rss_kib(p) for p in web_process_pids()]
                    runs.append({
                        "bytes": int(m.group(1)),
                        "scan": started - asked,
                        "script": float(ran.group(1)) / 1000,
                        "to_painted": drawn - started,
                        "host_rss": host_rss,
                        "web_rss": max((r for r in web_rss if r), default=None),
                    })
                    quit_app(app, screen, window)
                finally:
                    app.kill()
            list_figures = runs
    finally:
        if ns:
            ns.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)

    med = statistics.median
    ms = lambda s: f"{s * 1000:.0f} ms"
    for name, runs, target in (("first launch (fresh HOME)", first, 1500), ("later launch (same HOME)", later, 1000)):
        print(f"{name}: launch -> page painted median {ms(med(p for p, _ in runs))} "
              f"(runs: {', '.join(ms(p) for p, _ in runs)}); -> page's first call median "
              f"{ms(med(c for _, c in runs))}  target {target} ms")
    if list_figures:
        r = list_figures
        print(f"list_files answer of {r[0]['bytes'] / 1e6:.1f} MB JSON ({args.files} files requested)")
        print(f"  dispatcher answer -> tree painted  median {ms(med(x['to_painted'] for x in r))}  "
              f"(runs: {', '.join(ms(x['to_painted']) for x in r)})  target 1000 ms")
        print(f"    of which the answer script in the page  median {ms(med(x['script'] for x in r))}")
        print(f"  request -> answer ready (scan + JSON)    median {ms(med(x['scan'] for x in r))}")
        print(f"  host RSS after the list                  median {med(x['host_rss'] for x in r) / 1024:.0f} MiB")
        web = [x["web_rss"] for x in r if x["web_rss"]]
        if web:
            print(f"  web process RSS after the list           median {med(web) / 1024:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
