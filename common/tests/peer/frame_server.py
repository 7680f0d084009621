#!/usr/bin/env python3
"""Scripted TLS peer for compressed frames, written from the frame format:
an 8-byte header (compressed size, plain size; unsigned 32-bit big-endian)
and one zlib stream. Uses Python's own zlib, never the client's encoder.

Prints "PORT <n>" first. For each connection, per --case:
  decode        read one frame, inflate it, answer one line: "<plain size
                from header> <compressed size> <payload in hex>\\n"
  any other     send the bytes of that case (see CASES), then wait for the
                client to close; "truncated-*" close the connection instead.
"""
import argparse
import os
import ssl
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402
from peerlib import frame, limit_frame, recv_exact  # noqa: E402


CASES = {
    "abc": lambda: [frame(b"abc")],
    "two-in-one": lambda: [frame(b"first\n") + frame(b"second\n")],
    "line-then-frame": lambda: [b"HELLO 1\r\n" + frame(b"after line\n")],
    "split": lambda: [frame(b"split payload")[:5], frame(b"split payload")[5:11],
                      frame(b"split payload")[11:]],
    "limit": lambda: [limit_frame()],
    "plain-over": lambda: [frame(b"x", plain=8193)],
    "top-bit": lambda: [struct.pack(">II", 0x80000010, 16) + b"\0" * 16],
    "shorter": lambda: [frame(b"y" * 60, plain=100)],
    "longer": lambda: [frame(b"z" * 11, plain=10)],
    "zero-body": lambda: [struct.pack(">II", 0, 5)],
    "corrupt": lambda: [struct.pack(">II", 6, 6) + b"garbag"],
    "truncated-header": lambda: [frame(b"abcdef")[:5]],
    "truncated-body": lambda: [frame(b"abcdef" * 20)[:12]],
}


def serve(conn, case):
    try:
        conn.settimeout(60)
        if case == "decode":
            compressed, plain = struct.unpack(">II", recv_exact(conn, 8))
            payload = zlib.decompress(recv_exact(conn, compressed))
            conn.sendall(("%d %d %s\n" % (plain, compressed, payload.hex())).encode())
        else:
            for i, piece in enumerate(CASES[case]()):
                if i:
                    time.sleep(0.2)
                conn.sendall(piece)
            if case.startswith("truncated"):
                return
        while conn.recv(4096):
            pass
        conn.unwrap()
    except (ssl.SSLError, OSError, EOFError, zlib.error):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--case", required=True)
    args = parser.parse_args()
    context = peerlib.server_context(args.cert, args.key)
    listener = peerlib.loopback_listener(backlog=8)
    peerlib.announce_port(listener.getsockname()[1])

    def handle(raw, _number):
        conn = peerlib.tls_accept(context, raw, timeout=None)
        if conn:
            serve(conn, args.case)

    peerlib.accept_loop(listener, handle)


if __name__ == "__main__":
    sys.exit(main())
