#!/usr/bin/python3
"""Unpacks the ELF kernel from a bzImage, so that qemu can start it at its PVH entry:
that skips the real-mode setup and the in-guest decompression, which under TCG take
longer than the rest of the boot.

usage: vmlinux.py BZIMAGE OUT   (exit 1 when BZIMAGE holds no PVH-capable ELF kernel)
"""
import gzip
import io
import lzma
import struct
import sys

XEN_ELFNOTE_PHYS32_ENTRY = 18


def payloads(image):
    """Every decompressible stream in the image, tried from each magic on."""
    for magic, unpack in ((b"\xfd7zXZ\x00", lambda b: lzma.LZMADecompressor().decompress(b)),
                          (b"\x1f\x8b\x08", lambda b: gzip.GzipFile(fileobj=io.BytesIO(b)).read())):
        at = image.find(magic)
        while at >= 0:
            try:
                yield unpack(image[at:])
            except (lzma.LZMAError, OSError, EOFError):
                pass
            at = image.find(magic, at + 1)


def has_pvh_entry(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if kind != 4:  # PT_NOTE
            continue
        at, end = offset, offset + size
        while at + 12 <= end:
            namesz, descsz, note = struct.unpack_from("<III", elf, at)
            name = elf[at + 12:at + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and note == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def main():
    image = open(sys.argv[1], "rb").read()
    for elf in payloads(image):
        if has_pvh_entry(elf):
            with open(sys.argv[2], "wb") as out:
                out.write(elf)
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
