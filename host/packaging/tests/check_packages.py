#!/usr/bin/env python3
"""Checks the packages that `cpack` made.

contents: the Debian package installs the app, its desktop entry, metainfo and
icons under /usr and depends on the runtime libraries it links; the desktop
entry and the metainfo pass the validators; the archive holds the
installation folder's contents in one top folder, with a marker that lists
every entry it brings.

starts: the archive, unpacked into a folder that holds a file of the user's,
makes a folder of its own and starts from there under Xvfb: the
window comes up, the embedded page loads and asks the host for the host
name, and the crash client has made its folder in the user's state folder.
The unpacked copy is an installation the updater may replace, so its check at
start asks the built-in feed: it runs in a network namespace of its own,
which reaches nothing beyond itself. Exits 77 (skipped) when Xvfb, the X
tools or the namespace (root and ip) are missing.
"""

import argparse
import glob
import os
import subprocess
import sys
import tarfile
import tempfile

APP_ID = "app.corvane.sync-server"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
# Libraries the app links that must show up as package dependencies.
RUNTIME_DEPENDS = ["libc6", "libstdc++6", "libwxgtk-webview3.2-1", "libwebkit2gtk-4.0-37", "libcurl4", "libdw1",
                   "libbrotli1"]


def one(pattern):
    found = glob.glob(pattern)
    if len(found) != 1:
        raise AssertionError(f"expected one file matching {pattern}, found {found}")
    return found[0]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def share_files(prefix):
    files = [f"{prefix}share/applications/{APP_ID}.desktop", f"{prefix}share/metainfo/{APP_ID}.metainfo.xml",
             f"{prefix}share/icons/hicolor/scalable/apps/{APP_ID}.svg"]
    files += [f"{prefix}share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in ICON_SIZES]
    return files


def check_deb(deb, version, work):
    fields = dict(line.split(": ", 1) for line in
                  run("dpkg-deb", "-f", deb, "Package", "Version", "Depends").strip().splitlines())
    check(fields.get("Package") == "corvane-sync", f"package name: {fields}")
    check(fields.get("Version") == version, f"package version: {fields}")
    depends = {d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")}
    missing = [d for d in RUNTIME_DEPENDS if d not in depends]
    check(not missing, f"Depends lacks {missing}: {fields.get('Depends')}")

    listing = run("dpkg-deb", "-c", deb)
    entries = {}
    for line in listing.splitlines():
        parts = line.split(None, 5)
        entries[parts[5]] = parts[0]
    expected = ["./usr/bin/CorvaneSync", "./usr/bin/corvane-sync-server",
                "./usr/share/doc/corvane-sync/copyright", "./usr/share/doc/corvane-sync/changelog.gz",
                "./usr/share/man/man1/CorvaneSync.1.gz", "./usr/share/man/man1/corvane-sync-server.1.gz"]
    expected += share_files("./usr/")
    missing = [f for f in expected if f not in entries]
    check(not missing, f"the Debian package lacks {missing}")
    check(entries["./usr/bin/CorvaneSync"].startswith("-rwxr-xr-x"), "CorvaneSync is not executable")
    stray = [f for f in entries if not f.startswith("./usr/")]
    check(stray == ["./"] or not stray, f"files outside /usr: {stray}")
    check("./usr/corvane-sync.installation" not in entries, "the system copy must not look updatable")

    # The distribution's own checks, errors and warnings alike.
    lint = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True)
    check(lint.returncode == 0, f"lintian reports:\n{lint.stdout}{lint.stderr}")

    # The programs are stripped; their debug information is in the -dbgsym
    # package, named by build id.
    ddeb = one(os.path.join(os.path.dirname(deb), "*-dbgsym_*.ddeb"))
    debug = [l.split(None, 5)[5] for l in run("dpkg-deb", "-c", ddeb).splitlines()]
    debug = [f for f in debug if f.endswith(".debug")]
    check(len(debug) == 2 and all(f.startswith("./usr/lib/debug/.build-id/") for f in debug),
          f"the debug symbol package holds {debug}")

    root = os.path.join(work, "deb")
    run("dpkg-deb", "-x", deb, root)
    desktop = os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")
    metainfo = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    subprocess.run(["desktop-file-validate", desktop], check=True)
    # --no-net: the validator would otherwise fetch the URLs it finds.
    subprocess.run(["appstreamcli", "validate", "--no-net", metainfo], check=True)
    print(f"{os.path.basename(deb)}: {len(entries)} entries, Depends: {fields['Depends']}")


def check_archive(archive, version):
    with tarfile.open(archive) as tar:
        everything = {m.name.removeprefix("./").rstrip("/"): m for m in tar.getmembers()}
        # One top folder: unpacked anywhere, the archive makes a folder of its
        # own and never mixes with what is already there.
        tops = {n.split("/")[0] for n in everything}
        check(len(tops) == 1, f"the archive has more than one top entry: {sorted(tops)}")
        top = tops.pop()
        check(top.startswith(f"CorvaneSync-{version}"), f"the archive's folder is {top}")
        members = {n[len(top) + 1:]: m for n, m in everything.items() if n != top}
        exe = members.get("CorvaneSync")
        check(exe is not None and exe.isfile() and exe.mode & 0o111, "no executable CorvaneSync in the folder")
        # The same stripped program as the Debian package's.
        sections = subprocess.run(["readelf", "-S", "-W", "/dev/stdin"], input=tar.extractfile(exe).read(),
                                  capture_output=True).stdout.decode()
        check(".debug_info" not in sections and ".symtab" not in sections, "the archive's program is not stripped")
        marker = members.get("corvane-sync.installation")
        check(marker is not None, "no corvane-sync.installation marker")
        lines = tar.extractfile(marker).read().decode().splitlines()
        check(lines[0] == version, "the marker does not name the version")
        # The marker lists every entry the archive brings, folders with "/".
        listed = {l.rstrip("/") for l in lines[1:]}
        brought = {n for n in members if n != "corvane-sync.installation"}
        check(listed == brought, f"the marker's list differs from the archive: {sorted(listed ^ brought)}")
        missing = [f for f in share_files("") if f not in members]
        check(not missing, f"the archive lacks {missing}")
        absolute = [n for n in members if n.startswith("/") or n.startswith("usr/") or ".." in n.split("/")]
        check(not absolute, f"the archive is not relocatable: {absolute}")
    print(f"{os.path.basename(archive)}: {len(members)} entries")


def contents(args):
    with tempfile.TemporaryDirectory() as work:
        check_deb(one(os.path.join(args.packages, "*.deb")), args.version, work)
    check_archive(one(os.path.join(args.packages, f"CorvaneSync-{args.version}-linux-*.tar.gz")),
                  args.version)


def starts(args):
    sys.path.insert(0, args.harness)
    import xvfb_harness as xh
    missing = xh.missing_tools()
    if missing:
        print(f"skipped: missing {', '.join(missing)}")
        return 77
    archive = one(os.path.join(args.packages, f"CorvaneSync-{args.version}-linux-*.tar.gz"))
    ns = xh.NetNamespace.create()
    if ns is None:
        print("skipped: the started copy would ask the real update feed; a private network namespace needs root and ip")
        return 77
    try:
        with tempfile.TemporaryDirectory() as work:
            # Unpacked as a user would, into a folder holding other files.
            downloads = os.path.join(work, "My Downloads")  # a space, to be sure nothing splits the path
            os.makedirs(downloads)
            with open(os.path.join(downloads, "holiday.jpg"), "w") as f:
                f.write("the user's own file\n")
            with tarfile.open(archive) as tar:
                tar.extractall(downloads)
            folders = [d for d in os.listdir(downloads) if d != "holiday.jpg"]
            check(len(folders) == 1, f"unpacking made {folders}")
            install = os.path.join(downloads, folders[0])
            env, _ = xh.fresh_home(work)
            env["XDG_STATE_HOME"] = os.path.join(env["HOME"], ".local", "state")
            server = xh.XServer()
            try:
                env.update(server.env())
                app = start_in_namespace(xh, os.path.join(install, "CorvaneSync"), env, ns, server)
                try:
                    app.wait_message("the page to ask get_hostname", lambda t: '"cmd":"get_hostname"' in t)
                    app.wait_message("the page's update check at start", lambda t: '"cmd":"updater.check"' in t)
                    crashes = os.path.join(env["XDG_STATE_HOME"], "CorvaneSync", "crashes")
                    check(os.path.isdir(crashes), f"the crash client made no folder at {crashes}")
                    print(f"the unpacked archive started: window {app.window}, page loaded")
                finally:
                    app.kill()
            finally:
                server.close()
    finally:
        ns.close()
    return 0


def start_in_namespace(xh, exe, env, ns, server):
    """The app with its window up. Twice in many runs, in a full parallel
    test run only, the copy started in the namespace could not open the X
    display at once ("Unable to initialize GTK+"), and a rerun passed: that
    first failure is described (whether Xvfb is up and its socket file is
    there) and the start tried once more; a second failure fails."""
    for attempt in (1, 2):
        app = xh.App(exe, env, ns.prefix())
        try:
            app.find_window(env)
            return app
        except AssertionError as failed:
            app.kill()
            if attempt == 2 or "Unable to initialize GTK" not in str(failed):
                raise
            socket_file = "/tmp/.X11-unix/X" + server.display.lstrip(":")
            print(f"the app could not open display {server.display} at its first start; Xvfb running: "
                  f"{server.proc.poll() is None}; {socket_file} there: {os.path.exists(socket_file)}; "
                  f"Xvfb said: {server.said()!r}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("what", choices=["contents", "starts"])
    p.add_argument("--packages", required=True, help="the folder cpack wrote into")
    p.add_argument("--version", required=True)
    p.add_argument("--harness", help="the folder of xvfb_harness.py")
    args = p.parse_args()
    if args.what == "contents":
        contents(args)
        return 0
    return starts(args)


if __name__ == "__main__":
    sys.exit(main())
