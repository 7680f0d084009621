#!/usr/bin/env python3
"""Inserts marker segments after a JPEG's SOI, for the codec tests.

splice_segments.py IN OUT [--app7 TEXT]... [--exif ORIENTATION II|MM]
Segments go in the order given; TEXT may hold line feeds."""
import struct
import sys


def segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def exif(orientation, order):
    fmt = "<" if order == "II" else ">"
    tiff = order.encode() + struct.pack(fmt + "HI", 42, 8)
    # IFD0: one other tag first, then orientation (SHORT, count 1), no next IFD.
    entries = struct.pack(fmt + "HHI4s", 0x010F, 2, 4, b"cam\0")
    entries += struct.pack(fmt + "HHIH2x", 0x0112, 3, 1, orientation)
    tiff += struct.pack(fmt + "H", 2) + entries + struct.pack(fmt + "I", 0)
    return b"Exif\0\0" + tiff


def main(argv):
    src, dst, rest = argv[1], argv[2], argv[3:]
    data = open(src, "rb").read()
    if data[:2] != b"\xff\xd8":
        sys.exit("not a JPEG: " + src)
    inserted = b""
    i = 0
    while i < len(rest):
        if rest[i] == "--app7":
            inserted += segment(0xE7, rest[i + 1].encode())
            i += 2
        elif rest[i] == "--exif":
            inserted += segment(0xE1, exif(int(rest[i + 1]), rest[i + 2]))
            i += 3
        else:
            sys.exit("unknown argument " + rest[i])
    open(dst, "wb").write(data[:2] + inserted + data[2:])


if __name__ == "__main__":
    main(sys.argv)
