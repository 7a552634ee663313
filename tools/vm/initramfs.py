#!/usr/bin/python3
"""Writes a gzip'd cpio (newc) archive for the kernel to unpack as its root, from a
list of entries, so that building one needs neither root nor a cpio binary.

Entries on stdin, one per line:
  dir  PATH
  file PATH SOURCE [MODE]   (MODE octal; default: SOURCE's executable bit)
  link PATH TARGET
  node PATH c|b MAJOR MINOR
"""
import gzip
import os
import stat
import sys


def header(ino, mode, size, name, rdev=(0, 0)):
    fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def pad(n):
    return b"\0" * ((4 - n % 4) % 4)


def main():
    out_path = sys.argv[1]
    seen = set()
    ino = 1
    with gzip.open(out_path, "wb", compresslevel=1) as out:
        def put(name, mode, body=b"", rdev=(0, 0)):
            nonlocal ino
            name = name.lstrip("/").encode()
            if name in seen:
                return
            seen.add(name)
            head = header(ino, mode, len(body), name, rdev) + name + b"\0"
            out.write(head + pad(len(head)) + body + pad(len(body)))
            ino += 1

        def parents(path):
            parts = path.strip("/").split("/")[:-1]
            for i in range(1, len(parts) + 1):
                put("/".join(parts[:i]), stat.S_IFDIR | 0o755)

        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            kind, path = words[0], words[1]
            parents(path)
            if kind == "dir":
                put(path, stat.S_IFDIR | 0o755)
            elif kind == "file":
                with open(words[2], "rb") as f:
                    body = f.read()
                if len(words) > 3:
                    perm = int(words[3], 8)
                else:
                    perm = 0o755 if os.stat(words[2]).st_mode & 0o100 else 0o644
                put(path, stat.S_IFREG | perm, body)
            elif kind == "link":
                put(path, stat.S_IFLNK | 0o777, words[2].encode())
            elif kind == "node":
                kind_bit = stat.S_IFCHR if words[2] == "c" else stat.S_IFBLK
                put(path, kind_bit | 0o600, rdev=(int(words[3]), int(words[4])))
            else:
                sys.exit("initramfs.py: unknown entry: " + line.strip())
        trailer = header(0, 0, 0, b"TRAILER!!!") + b"TRAILER!!!\0"
        out.write(trailer + pad(len(trailer)))


if __name__ == "__main__":
    main()
