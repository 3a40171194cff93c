#!/usr/bin/env python3
"""The desktop app updates itself, in a real window on a private X server.

The relocatable archive is unpacked into a folder of its own, as a user
would install it. The app trusts only the update key built into it, so this
copy gets the test's key in its place: the same number of bytes at the same
spot of the executable, nothing else changed. The next version is a package
made by scripts/release with that key, offered by an HTTPS feed at the
app's own update address. Everything runs in a network namespace of the
test's own, where that address's host name leads to 127.0.0.1 and the
system's certificate store holds only the test's authority (both bind
mounts live only in the namespace's mount namespace).

1. At start the page checks, finds the offer and asks; "Later" leaves the
   installation as it was.
2. The user picks the dark theme and makes the window larger.
3. Help > Check for Updates... asks again; "Install Update" downloads,
   verifies and swaps the installation, and the page relaunches the app.
4. The same process, now the new executable, opens its window again: the
   marker names the new version, the previous installation is gone once
   the new one has started, and the window size and the dark theme (the
   page's storage) survived the relaunch.

With --relaunch-rounds N it runs the relaunch instead, N times in a row,
as a user updating while a phone downloads: each round unpacks the archive
afresh, the app serves the library (a large file in it), a slow download of
that file is under way from inside the namespace, and Help > Check for
Updates... > "Install Update". From the page's request to relaunch until
the new installation's program writes its first line may take at most 2 s;
the old program's last line, which lists the sockets it still holds as it
hands over, must name neither of those on the server's port (the listener
and the download's connection: the download is cut by the run, not by the
program's end); the relaunched page comes up, serves again
and quits with status 0; and nothing on standard error may be what a
sanitizer, an abort, a failed step or a thread of ours left running at the
relaunch would print. The time of every relaunch is printed.

Exits 77 (skipped) when Xvfb, the X tools, or root and `ip` are missing.
"""

import argparse
import base64
import glob
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import time
from datetime import datetime
from types import SimpleNamespace
from urllib.parse import urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as xh  # noqa: E402
from xvfb_app_test import (CHECK_FOR_UPDATES, DARK_THEME, HELP_MENU, LARGER, at, check,  # noqa: E402
                           find_change_button, set_paths_args)
from xvfb_quit_test import PORT, add_large_file, bad_lines, start_slow_download  # noqa: E402

DIALOG = "^Corvane Sync Update$"
CA_STORE = "/etc/ssl/certs/ca-certificates.crt"


def next_version(version):
    major, minor, _ = version.split("-")[0].split(".")
    return f"{major}.{int(minor) + 1}.0"


def one(folder, pattern):
    found = glob.glob(os.path.join(folder, pattern))
    check(len(found) == 1, f"expected one file matching {pattern} in {folder}, found {found}")
    return found[0]


def install_archive(archive, installation):
    """Unpacks the archive as a user would, then renames the folder it made
    (its one top folder) to the installation's name."""
    parent = os.path.dirname(installation)
    os.makedirs(parent, exist_ok=True)
    with tarfile.open(archive) as tar:
        tops = {m.name.removeprefix("./").split("/")[0] for m in tar.getmembers()}
        check(len(tops) == 1, f"the archive has more than one top entry: {sorted(tops)}")
        tar.extractall(parent)
    os.rename(os.path.join(parent, tops.pop()), installation)


def put_test_key(executable, built_in_key, test_key):
    with open(executable, "rb") as f:
        data = f.read()
    old, new = built_in_key.encode(), test_key.encode()
    check(len(old) == len(new), f"the test key has {len(new)} characters, the built-in one {len(old)}")
    check(data.count(old) == 1, f"the built-in key occurs {data.count(old)} times in {executable}")
    with open(executable, "wb") as f:
        f.write(data.replace(old, new))


class FeedServer:
    """feed_server.py inside the namespace, on the update address's port."""

    def __init__(self, ns, fixtures, www, keys, port):
        self.proc = subprocess.Popen(
            ns.prefix() + [sys.executable, os.path.join(fixtures, "feed_server.py"), www,
                           os.path.join(keys, "server.pem"), os.path.join(keys, "server.key"), str(port)],
            stdout=subprocess.PIPE, text=True)
        line = [None]
        reader = threading.Thread(target=lambda: line.__setitem__(0, self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(30)
        check(line[0] and line[0].strip() == str(port), f"the feed server did not start on port {port}: {line[0]!r}")

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def answer_dialog(screen, key):
    dialog = xh.wait_for("the update question", lambda: screen.find(DIALOG), timeout=60)
    screen.focus(dialog)
    screen.keys(key)
    xh.wait_for("the update question to close", lambda: screen.find(DIALOG) is None, timeout=15)


def prepare(args, work):
    """The installation (the archive unpacked, with the test's key), the
    next version's package in the feed's folder, and the host names the
    app will see: what every run needs, made once."""
    setup = SimpleNamespace(version=next_version(args.version), endpoint=urlparse(args.endpoint),
                            installation=os.path.join(work, "apps", "Corvane Sync"),
                            keys=os.path.join(work, "keys"), www=os.path.join(work, "www"),
                            hosts=os.path.join(work, "hosts"))
    os.makedirs(setup.keys)
    subprocess.run(["bash", os.path.join(args.fixtures, "make_fixtures.sh"), setup.keys, setup.endpoint.hostname],
                   check=True)
    with open(os.path.join(setup.keys, "trusted.pub"), "rb") as f:
        setup.test_key = base64.b64encode(f.read()).decode()
    exe = fresh_installation(args, setup)

    feed_dir = os.path.dirname(setup.endpoint.path).strip("/")
    subprocess.run([args.release, "--version", setup.version, "--secret-key", os.path.join(setup.keys, "trusted.key"),
                    "--base-url", f"https://{setup.endpoint.netloc}/{feed_dir}", "--executable", exe,
                    "--notes", "Faster scans of large libraries", "--out", os.path.join(setup.www, feed_dir)],
                   check=True, stdout=subprocess.DEVNULL)
    with open(setup.hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.1 {setup.endpoint.hostname}\n")
    return setup


def fresh_installation(args, setup):
    """The current version as a user installs it, in place of whatever an
    earlier run left in the folder of installations. Returns the program."""
    shutil.rmtree(os.path.dirname(setup.installation), ignore_errors=True)
    install_archive(one(args.packages, f"CorvaneSync-{args.version}-linux-*.tar.gz"), setup.installation)
    exe = os.path.join(setup.installation, "CorvaneSync")
    put_test_key(exe, args.public_key, setup.test_key)
    return exe


def app_prefix(ns, setup):
    """Only inside the namespace: the app's host name and certificate store."""
    return ns.prefix() + ["sh", "-c", 'mount --bind "$1" /etc/hosts && mount --bind "$2" "$3" && shift 3 && '
                          'exec "$@"', "sh", setup.hosts, os.path.join(setup.keys, "ca.pem"), CA_STORE]


def run(args, work):
    setup = prepare(args, work)
    env, music = xh.fresh_home(work)
    server = xh.XServer()
    ns = xh.NetNamespace.create()
    feed = None
    try:
        env.update(server.env())
        screen = xh.Screen(server.env())
        if ns is None:
            print("SKIPPED: the update test needs root and ip for a network namespace of its own")
            return 77
        feed = FeedServer(ns, args.fixtures, setup.www, setup.keys, setup.endpoint.port or 443)
        if not args.relaunch_rounds:
            return walk_through(setup, screen, env, app_prefix(ns, setup))
        add_large_file(music)
        times = []
        for n in range(args.relaunch_rounds):
            exe = fresh_installation(args, setup)
            times.append(relaunch_round(n, exe, setup, screen, env, ns, music))
        print(f"{len(times)} relaunches with a download under way: " + ", ".join(f"{t:.3f} s" for t in times) +
              f" (longest {max(times):.3f} s)")
        return 0
    finally:
        if feed:
            feed.close()
        if ns:
            ns.close()
        server.close()


def walk_through(setup, screen, env, prefix):
    installation, version = setup.installation, setup.version
    exe = os.path.join(installation, "CorvaneSync")
    app = None
    try:
        app = xh.App(exe, env, prefix)
        first_window = app.find_window(screen.env)
        app.wait_message("the page to ask get_hostname", lambda t: '"cmd":"get_hostname"' in t)
        screen.wait_stable(first_window, "the page to finish drawing")

        # 1. The check at start asks; "Later".
        answer_dialog(screen, "Escape")
        check(os.listdir(os.path.dirname(installation)) == ["Corvane Sync"], "Later changed the installation")
        print(f"the check at start offered {version}; Later left the installation alone")

        # 2. Dark theme, larger window.
        width, _ = screen.geometry(first_window)
        screen.click(first_window, *at(width, DARK_THEME))
        xh.wait_for("the dark palette", lambda: xh.brightness(xh.pixel(screen.capture(first_window), 400, 400)) < 60)
        screen.resize(first_window, *LARGER)
        xh.wait_for("the larger window", lambda: screen.geometry(first_window) == LARGER)

        # 3. Help > Check for Updates..., "Install Update".
        screen.click(first_window, *HELP_MENU)
        screen.click(first_window, *CHECK_FOR_UPDATES)
        answer_dialog(screen, "Return")
        app.wait_message("the page to ask for the relaunch", lambda t: '"cmd":"process.relaunch"' in t, timeout=60)

        # 4. The new executable's window. It may get the old one's X id, so
        # the sign of the new start is its page asking for the host name.
        def starts():
            return sum('"cmd":"get_hostname"' in t for _, t in app.messages())
        xh.wait_for("the relaunched app's page", lambda: app.check_alive() or starts() == 2, timeout=60)
        second_window = app.find_window(screen.env)
        with open(os.path.join(installation, "corvane-sync.installation")) as f:
            marker = f.read().splitlines()[0]
        check(marker == version, f"the installation's marker says {marker}, not {version}")
        xh.wait_for("the previous installation to be removed",
                    lambda: os.listdir(os.path.dirname(installation)) == ["Corvane Sync"], timeout=30)
        # The relaunched app checks at start too, and the package it runs is
        # the same program: it asks again. "Later".
        answer_dialog(screen, "Escape")
        screen.wait_stable(second_window, "the relaunched page to finish drawing")
        installs = sum('"cmd":"updater.download_and_install"' in t for _, t in app.messages())
        check(installs == 1, f"the page asked to install {installs} times; only Install Update should")
        size = screen.geometry(second_window)
        check(size == LARGER, f"the window came back at {size}, not {LARGER}")
        check(xh.brightness(xh.pixel(screen.capture(second_window), 400, 400)) < 60,
              "the dark theme did not survive the relaunch")
        print(f"installed {version} through the window and relaunched: same process {app.proc.pid}, "
              f"window {size[0]}x{size[1]}, dark theme kept, previous installation removed")
        return 0
    finally:
        if app:
            app.kill()


def file_id(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def port_sockets(pid, port):
    """The sockets on the local `port` in the network namespace of process
    `pid` that a process holds (a socket its program closed has no inode
    any more): {inode: what it is}."""
    states = {"01": "the download's connection", "0A": "the listener"}
    held = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[9] != "0":
                    held[fields[9]] = states.get(fields[3], f"a socket in state {fields[3]}")
    return held


def descriptors_of(pid, sockets):
    """Which of `sockets` ({inode: what}) the process holds: {link: what}."""
    found = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        inode = link.removeprefix("socket:[").removesuffix("]")
        if inode in sockets:
            found[link] = sockets[inode]
    return found


def stamp(line):
    """A log line's time, on the system clock."""
    return datetime.fromisoformat(line.split()[0]).timestamp()


def wait_line(app, what, predicate, after=0, timeout=60):
    """The first line of the app's standard error, from index `after` on, that
    `predicate` accepts: (its index, when it was read here, the line). Woken
    by each line the app writes."""
    def found():
        return next(((i, t, line) for i, (t, line) in enumerate(app.lines) if i >= after and predicate(line)), None)
    with app.lock:
        app.lock.wait_for(lambda: found() or app.proc.poll() is not None, timeout=timeout)
        hit = found()
    check(hit is not None, f"{what} did not come within {timeout} s:\n" + app.log_text())
    return hit


def watch_relaunch(app, old_exe, exe, descriptors):
    """One relaunch as the app's log tells it: the page's request, the old
    program's last line (the sockets it still holds as it hands over) and the
    new program's first. Returns the request's and the start's lines, each
    as (index, when read here, line)."""
    request = wait_line(app, "the page's request to relaunch",
                        lambda line: "page message:" in line and '"cmd":"process.relaunch"' in line, timeout=90)
    handover = wait_line(app, "the old program's hand-over", lambda line: "sockets still open:" in line,
                         after=request[0], timeout=30)
    started = wait_line(app, "the new program's start",
                        lambda line: "Corvane Sync" in line and line.endswith(" starting"), after=handover[0], timeout=30)
    running = file_id(f"/proc/{app.proc.pid}/exe")
    check(running != old_exe and running == file_id(exe),
          f"process {app.proc.pid} started again, but not as the installation's new program")
    listed = handover[2].split("sockets still open: ", 1)[1]
    check(listed == "none" or all(w.startswith("socket:[") for w in listed.split()),
          f"the old program could not list its sockets: {listed}")
    still_open = set(listed.split())
    held = [what for link, what in descriptors.items() if link in still_open]
    check(not held, f"the old program still held {' and '.join(held)} on port {PORT} as it started the new one")
    return request, started


def relaunch_round(n, exe, setup, screen, env, ns, music):
    app = xh.App(exe, env, app_prefix(ns, setup))
    download = None
    try:
        window = app.find_window(screen.env)
        old_exe = file_id(f"/proc/{app.proc.pid}/exe")
        check(old_exe == file_id(exe), f"process {app.proc.pid} does not run {exe}")
        screen.wait_stable(window, "the page to finish drawing")
        answer_dialog(screen, "Escape")  # the check at start asks: "Later"
        if n == 0:
            screen.wait_stable(window, "the page to finish drawing after the question")
            screen.click(window, *find_change_button(screen.capture(window)))
            screen.choose_in_folder_dialog("^Choose the folder to share$", music)
        app.wait_message("set_paths with the folder", lambda t: (set_paths_args(t) or {}).get("path") == music,
                         timeout=30)
        download = start_slow_download(ns, env["HOME"])
        # When the download ends, on the system clock (the app's log lines
        # carry that clock): it must outlast the relaunch's request.
        download_ended = {}
        threading.Thread(target=lambda: (download.wait(), download_ended.setdefault("at", time.time())),
                         daemon=True).start()

        def listener_and_download():
            sockets = port_sockets(app.proc.pid, PORT)
            return sockets if len(sockets) == 2 else None
        sockets = xh.wait_for("the download's connection at the app", listener_and_download, timeout=10)
        descriptors = descriptors_of(app.proc.pid, sockets)
        check(sorted(descriptors.values()) == ["the download's connection", "the listener"],
              f"the app's sockets on port {PORT}: {sockets}, its descriptors for them: {descriptors}")

        screen.click(window, *HELP_MENU)
        screen.click(window, *CHECK_FOR_UPDATES)
        answer_dialog(screen, "Return")
        request, started = watch_relaunch(app, old_exe, exe, descriptors)
        check(download_ended.get("at", stamp(request[2])) >= stamp(request[2]),
              "the download ended before the relaunch was asked for")
        bad = bad_lines(app)
        check(not bad, "the relaunch:\n" + "\n".join(bad))
        took = stamp(started[2]) - stamp(request[2])
        check(took <= 2.0, f"the relaunch took {took:.2f} s")

        # The relaunched app: its page (asking again at start: "Later"), the
        # library served again, the previous version gone, a clean quit.
        page_up = xh.wait_for("the relaunched app's page", lambda: app.check_alive() or next(
            (t for t, m in app.messages() if t > started[1] and '"cmd":"get_hostname"' in m), None), timeout=60)
        answer_dialog(screen, "Escape")
        xh.wait_for("the relaunched app to serve the folder", lambda: app.check_alive() or any(
            t > started[1] and (set_paths_args(m) or {}).get("path") == music for t, m in app.messages()),
            timeout=30)
        xh.wait_for("the relaunched app to answer", lambda: subprocess.run(
            ns.prefix() + ["curl", "-s", "-o", "/dev/null", "--max-time", "2", f"http://{ns.ADDRESS}:{PORT}/files"])
            .returncode == 0, timeout=30)
        with open(os.path.join(setup.installation, "corvane-sync.installation")) as f:
            marker = f.read().splitlines()[0]
        check(marker == setup.version, f"the installation's marker says {marker}, not {setup.version}")
        xh.wait_for("the previous installation to be removed",
                    lambda: os.listdir(os.path.dirname(setup.installation)) == ["Corvane Sync"], timeout=30)
        window = app.find_window(screen.env)
        screen.focus(window)
        screen.keys("ctrl+q")
        status = app.wait_exit(timeout=30)
        bad = bad_lines(app)
        check(status == 0 and not bad, f"the relaunched app ended with status {status}:\n" +
              "\n".join(bad or [app.log_text()]))
        print(f"relaunch {n + 1}: {took:.3f} s from the request to the new program, with port {PORT} let go of "
              f"before it; the page was up again {page_up - request[1]:.1f} s after the request")
        return took
    finally:
        if download and download.poll() is None:
            download.kill()
        app.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--packages", required=True, help="the folder cpack wrote into")
    parser.add_argument("--version", required=True, help="the version the packages carry")
    parser.add_argument("--endpoint", required=True, help="the update address built into the app")
    parser.add_argument("--public-key", required=True, help="the update key built into the app")
    parser.add_argument("--fixtures", required=True, help="the folder of make_fixtures.sh and feed_server.py")
    parser.add_argument("--release", required=True, help="scripts/release")
    parser.add_argument("--relaunch-rounds", type=int, default=0, metavar="N",
                        help="instead of the walk through the update, relaunch N times in a row while serving")
    args = parser.parse_args()

    missing = xh.missing_tools()
    if missing:
        print(f"SKIPPED: the update test needs {', '.join(missing)} (scripts/install-deps installs them)")
        return 77
    work = xh.temp_root()
    try:
        return run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
