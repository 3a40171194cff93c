#!/usr/bin/python3
"""Benchmark of what the desktop app's memory is its own (not a test).

  host/bench/memory_bench.py --app build/bin/CorvaneSync [--files 100000] [--download-minutes 10]

RSS counts the shared libraries and, under Xvfb, the software renderer's
mappings, which say nothing about us. This reads the private part from
/proc/PID/smaps_rollup instead: "Anonymous" (heap, stacks, anonymous
mappings) and "Private_Dirty" (every page only this process wrote), for the
host and for the engine's web process:

1. idle: the first page painted and settled, no folder chosen yet;
2. right after the tree of a --files library is painted;
3. how long the host takes to come back near its idle figure after that;
4. after --download-minutes of a phone-side client in the namespace
   downloading every listed file, one after another, again and again.

The app runs in a network namespace with a private address (needs root).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import xvfb_harness as xh  # noqa: E402
import window_bench as wb  # noqa: E402

def private_kib(pid):
    """{"Anonymous": KiB, "Private_Dirty": KiB} of the process, or None when gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        key, _, rest = line.partition(":")
        if key in ("Anonymous", "Private_Dirty", "Rss"):
            out[key] = int(rest.split()[0])
    return out


def anonymous_mappings(pid):
    """{mapping line: Anonymous KiB} of the process."""
    out = {}
    current = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    current = line.strip()
                elif line.startswith("Anonymous:") and current:
                    out[current] = int(line.split()[1])
    except OSError:
        pass
    return out


def grown(before, after, least=512):
    """The mappings that hold at least `least` KiB more anonymous memory."""
    rows = [(after[k] - before.get(k, 0), k) for k in after if after[k] - before.get(k, 0) >= least]
    return "\n".join(f"    +{kib / 1024:5.1f} MiB  {name}" for kib, name in sorted(rows, reverse=True))


def web_process():
    pids = wb.web_process_pids()
    return max(pids, key=lambda p: (private_kib(p) or {}).get("Anonymous", 0)) if pids else None


def sample(app):
    return {"host": private_kib(app.proc.pid), "web": private_kib(web_process()) if web_process() else None}


def fmt(s):
    def one(m):
        if not m:
            return "gone"
        return f"anonymous {m['Anonymous'] / 1024:6.1f} MiB  private dirty {m['Private_Dirty'] / 1024:6.1f} MiB  " \
               f"(RSS {m['Rss'] / 1024:5.0f} MiB)"
    return f"  host: {one(s['host'])}\n  web:  {one(s['web'])}"


def download_everything(ns, minutes, each_minute=lambda n: None):
    """Downloads every listed file from the namespace, as a phone would, for
    `minutes` (calling each_minute(n) as minute n ends); returns (files, bytes)."""
    base = f"http://{ns.ADDRESS}:41324"
    listing = json.loads(subprocess.run(ns.prefix() + ["curl", "-sf", f"{base}/files"], check=True,
                                        capture_output=True).stdout)
    paths = [f["path"] for f in listing]
    deadline = time.monotonic() + minutes * 60
    files = 0
    total = 0
    started = time.monotonic()
    minute = 1
    while time.monotonic() < deadline:
        # One curl for a batch of files on one connection, as a phone reuses its connection.
        for start in range(0, len(paths), 200):
            if time.monotonic() >= deadline:
                break
            urls = [f"{base}/file/{urllib.parse.quote(p)}" for p in paths[start:start + 200]]
            args = ns.prefix() + ["curl", "-s", "-w", "%{size_download}\\n"]
            for u in urls:
                args += ["-o", "/dev/null", u]
            out = subprocess.run(args, capture_output=True, text=True).stdout
            sizes = [int(x) for x in out.split()]
            files += len(sizes)
            total += sum(sizes)
            if time.monotonic() - started >= minute * 60:
                each_minute(minute)
                minute += 1
    return files, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--download-minutes", type=float, default=10)
    parser.add_argument("--settle-seconds", type=float, default=30,
                        help="how long to follow the host's memory after the tree is painted")
    parser.add_argument("--show-mappings", action="store_true",
                        help="list the host's mappings that grew between idle and settled")
    args = parser.parse_args()

    missing = xh.missing_tools()
    if missing:
        print(f"needs {', '.join(missing)}")
        return 1
    root = xh.temp_root()
    server = xh.XServer()
    ns = xh.NetNamespace.create()
    if ns is None:
        print("needs root for a network namespace")
        return 1
    screen = xh.Screen(server.env())
    rows = xh.RowReader(server.display)
    try:
        library = wb.make_library(root, args.files)
        env, _ = xh.fresh_home(os.path.join(root, "home"))
        env.update(server.env())
        app = xh.App(args.app, env, ns.prefix())
        try:
            window = wb.first_page(app, screen)
            idle = sample(app)
            idle_maps = anonymous_mappings(app.proc.pid)
            print("idle, first page painted:")
            print(fmt(idle))

            wb.choose_folder(app, screen, window, library)
            app.wait_line("the listing", r"running a script of \d+ bytes", timeout=120)
            drawn = wb.tree_drawn(rows, window)
            listed = sample(app)
            print(f"right after the tree of {args.files} files is painted:")
            print(fmt(listed))
            idle_host = idle["host"]["Anonymous"]
            print(f"  host anonymous after the listing / idle: {listed['host']['Anonymous'] / idle_host:.2f} "
                  f"(target <= 2)")

            # Follows the host until it is back within 10 % of idle (or the time is up).
            back = None
            peak = listed["host"]["Anonymous"]
            until = drawn + args.settle_seconds
            while time.monotonic() < until:
                now = private_kib(app.proc.pid)
                peak = max(peak, now["Anonymous"])
                if now["Anonymous"] <= idle_host * 1.1:
                    back = time.monotonic() - drawn
                    break
                time.sleep(0.1)
            settled = sample(app)
            if args.show_mappings:
                print("  host mappings grown since idle:\n" + grown(idle_maps, anonymous_mappings(app.proc.pid)))
            print(f"host back within 10 % of idle: "
                  f"{'after %.1f s' % back if back is not None else 'not within %.0f s' % args.settle_seconds}; "
                  f"highest seen {peak / 1024:.1f} MiB")
            print(fmt(settled))

            # A phone asks for the listing.
            subprocess.run(ns.prefix() + ["curl", "-sf", "-o", "/dev/null", f"http://{ns.ADDRESS}:41324/files"],
                           check=True)
            asked = time.monotonic()
            while time.monotonic() < asked + 2:
                time.sleep(0.1)
            print("two seconds after a phone's /files:")
            print(fmt(sample(app)))

            if args.download_minutes > 0:
                def each_minute(n):
                    host = private_kib(app.proc.pid)
                    print(f"  minute {n}: host anonymous {host['Anonymous'] / 1024:.1f} MiB", flush=True)
                files, total = download_everything(ns, args.download_minutes, each_minute)
                print(f"after {args.download_minutes:g} min of downloads ({files} files, {total / 2**30:.2f} GiB):")
                print(fmt(sample(app)))
            wb.quit_app(app, screen, window)
        finally:
            app.kill()
    finally:
        ns.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
