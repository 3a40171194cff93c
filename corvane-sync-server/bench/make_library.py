#!/usr/bin/env python3
"""Writes a synthetic music library of tiny files: Artist/Album/Track with
covers, lyrics, some files we never sync and a hidden folder."""
import os
import sys


def make(root: str, target_files: int) -> None:
    per_album = 10 * 2 + 2  # tracks + lyrics, a cover, a text file
    albums = max(1, target_files // per_album)
    artists = max(1, albums // 10)
    os.makedirs(root, exist_ok=True)
    made = 0
    for a in range(artists):
        for b in range(albums // artists):
            folder = os.path.join(root, f"Artist {a:04d}", f"Album {b:02d}")
            os.makedirs(folder, exist_ok=True)
            for t in range(10):
                for ext, body in (("mp3", b"ID3" + bytes(61)), ("lrc", b"[00:00.00]la\n")):
                    with open(os.path.join(folder, f"{t + 1:02d} Track {t + 1}.{ext}"), "wb") as f:
                        f.write(body)
            with open(os.path.join(folder, "cover.jpg"), "wb") as f:
                f.write(b"\xff\xd8\xff" + bytes(29))
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("ripped\n")
            made += per_album
    hidden = os.path.join(root, ".cache", "thumbs")
    os.makedirs(hidden, exist_ok=True)
    for i in range(200):
        with open(os.path.join(hidden, f"{i}.jpg"), "wb") as f:
            f.write(b"x")
    print(f"{root}: {made + 200} files", file=sys.stderr)


if __name__ == "__main__":
    make(sys.argv[1], int(sys.argv[2]))
