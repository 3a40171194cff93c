#!/usr/bin/env python3
"""Writes the package's documentation files into OUT:

copyright     machine-readable: this project's licence and the licences of
              what the program carries compiled in (the page's bundled npm
              packages, its embedded fonts, Boost's header-only libraries),
              each licence text taken from the package that ships it;
changelog.gz  the Debian changelog, compressed reproducibly;
*.1.gz        the manual pages, made from their scdoc sources.

usage: make_docs.py OUT REPO
"""
import gzip
import json
import os
import re
import subprocess
import sys

out, repo = sys.argv[1:3]
os.makedirs(out, exist_ok=True)
ui = os.path.join(repo, "ui")


def gz(path, data):
    # mtime 0 and no name: the same bytes on every build.
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=0) as z:
            z.write(data)


def text_of_license(package_dir):
    for name in ("LICENSE", "LICENSE.md", "LICENSE.txt", "license"):
        path = os.path.join(package_dir, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                return f.read().strip()
    return None


def dep5_text(text):
    """A licence text as a DEP-5 field continuation."""
    lines = []
    for line in text.splitlines():
        line = line.rstrip()
        lines.append(" " + line if line else " .")
    return "\n".join(lines)


# ---- The page's packages: what the bundle carries (production dependencies).
with open(os.path.join(ui, "package-lock.json"), encoding="utf-8") as f:
    lock = json.load(f)
bundled = []
for key, info in sorted(lock["packages"].items()):
    if not key.startswith("node_modules/") or info.get("dev") or info.get("optional"):
        continue
    name = key[len("node_modules/"):]
    if "/node_modules/" in name:
        name = name.split("/node_modules/")[-1]
    bundled.append((name, info.get("version", "?"), info.get("license", "UNKNOWN"), os.path.join(ui, key)))

# Type declarations never reach the bundle.
bundled = [b for b in bundled if not b[0].startswith("@types/") and b[0] != "csstype"]

by_licence = {}
for name, version, licence, where in bundled:
    by_licence.setdefault(licence, []).append((name, version, where))

# Boost's header-only libraries (networking, HTTP, stack traces).
boost = "/usr/share/doc/libboost1.81-dev/copyright"
with open(boost, encoding="utf-8") as f:
    m = re.search(r"^License: BSL-1\.0\n((?: .*\n)+)", f.read(), re.M)
if not m:
    sys.exit(f"make_docs: no BSL-1.0 text in {boost}")

page_list = "; ".join(f"{licence}: " + ", ".join(f"{n} {v}" for n, v, _ in pkgs)
                      for licence, pkgs in sorted(by_licence.items()))
app_licences = sorted(set(by_licence) | {"BSL-1.0"})
paragraphs = [
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: corvane-sync\n"
    "Upstream-Contact: Corvane <support@corvane.app>\n"
    "Source: https://corvane.app/sync",
    "Files: *\n"
    "Copyright: 2024-2026 Corvane\n"
    "License: LicenseRef-proprietary",
    "Files: usr/bin/CorvaneSync\n"
    "Copyright: 2024-2026 Corvane\n"
    " the authors of the packages named below\n"
    "License: LicenseRef-proprietary and " + " and ".join(app_licences) + "\n"
    "Comment: The program carries its console page with these packages compiled\n"
    " in (" + page_list + "), and Boost's header-only\n"
    " libraries (Asio, Beast, Stacktrace).",
    "Files: usr/bin/corvane-sync-server\n"
    "Copyright: 2024-2026 Corvane\n"
    " the Boost authors\n"
    "License: LicenseRef-proprietary and BSL-1.0\n"
    "Comment: Boost's header-only libraries (Asio, Beast) are compiled in.",
    "License: LicenseRef-proprietary\n"
    " Copyright Corvane. All rights reserved. This program may be used and\n"
    " passed on unchanged; its source is not licensed for other use.",
]
common = "/usr/share/common-licenses"
for licence in sorted(by_licence):
    if os.path.exists(os.path.join(common, licence)):
        paragraphs.append(f"License: {licence}\n On Debian systems, the full text of this licence is in\n"
                          f" {common}/{licence}.")
        continue
    text = next((t for t in (text_of_license(w) for _, _, w in by_licence[licence]) if t), None)
    if not text:
        sys.exit(f"make_docs: no licence text found for {licence}")
    paragraphs.append(f"License: {licence}\n{dep5_text(text)}")
paragraphs.append("License: BSL-1.0\n" + m.group(1).rstrip("\n"))

with open(os.path.join(out, "copyright"), "w", encoding="utf-8") as f:
    f.write("\n\n".join(paragraphs) + "\n")

with open(os.path.join(repo, "host/packaging/debian/changelog"), "rb") as f:
    gz(os.path.join(out, "changelog.gz"), f.read())

for source in sorted(os.listdir(os.path.join(repo, "docs/man"))):
    if not source.endswith(".scd"):
        continue
    with open(os.path.join(repo, "docs/man", source), "rb") as f:
        page = subprocess.run(["scdoc"], stdin=f, capture_output=True, check=True).stdout
    gz(os.path.join(out, source[:-len(".scd")] + ".gz"), page)
