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
from urllib.parse import urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xvfb_harness as xh  # noqa: E402
from xvfb_app_test import CHECK_FOR_UPDATES, DARK_THEME, HELP_MENU, LARGER, at, check  # noqa: E402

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


def run(args, work):
    version = next_version(args.version)
    endpoint = urlparse(args.endpoint)
    feed_dir = os.path.dirname(endpoint.path).strip("/")
    installation = os.path.join(work, "apps", "Corvane Sync")
    install_archive(one(args.packages, f"CorvaneSync-{args.version}-linux-*.tar.gz"), installation)
    exe = os.path.join(installation, "CorvaneSync")

    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    subprocess.run(["bash", os.path.join(args.fixtures, "make_fixtures.sh"), keys, endpoint.hostname], check=True)
    with open(os.path.join(keys, "trusted.pub"), "rb") as f:
        put_test_key(exe, args.public_key, base64.b64encode(f.read()).decode())

    www = os.path.join(work, "www")
    subprocess.run([args.release, "--version", version, "--secret-key", os.path.join(keys, "trusted.key"),
                    "--base-url", f"https://{endpoint.netloc}/{feed_dir}", "--executable", exe,
                    "--notes", "Faster scans of large libraries", "--out", os.path.join(www, feed_dir)],
                   check=True, stdout=subprocess.DEVNULL)

    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.1 {endpoint.hostname}\n")
    env, _ = xh.fresh_home(work)
    server = xh.XServer()
    ns = xh.NetNamespace.create()
    feed = None
    app = None
    try:
        env.update(server.env())
        screen = xh.Screen(server.env())
        if ns is None:
            print("SKIPPED: the update test needs root and ip for a network namespace of its own")
            return 77
        feed = FeedServer(ns, args.fixtures, www, keys, endpoint.port or 443)
        # Only inside the namespace: the app's host name and certificate store.
        prefix = ns.prefix() + ["sh", "-c", 'mount --bind "$1" /etc/hosts && mount --bind "$2" "$3" && shift 3 && '
                                'exec "$@"', "sh", hosts, os.path.join(keys, "ca.pem"), CA_STORE]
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
        if feed:
            feed.close()
        if ns:
            ns.close()
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--packages", required=True, help="the folder cpack wrote into")
    parser.add_argument("--version", required=True, help="the version the packages carry")
    parser.add_argument("--endpoint", required=True, help="the update address built into the app")
    parser.add_argument("--public-key", required=True, help="the update key built into the app")
    parser.add_argument("--fixtures", required=True, help="the folder of make_fixtures.sh and feed_server.py")
    parser.add_argument("--release", required=True, help="scripts/release")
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
