#!/usr/bin/env python3
"""The service's side of a control or data connection, written from the
protocol: the agent's first line is plain, then every unit is a compressed
frame (compressed size and plain size as unsigned 32-bit big-endian, then one
zlib stream). Uses Python's own zlib, never the agent's codec.

Prints "PORT <n>" first. Per connection, by --case (repeated: the first
case for the first connection, the second for the second, ..., the last for
every later one):
  session     read the agent's line, answer "GOT <hex of line>\\n"; send the
              NOOP command frame; read one frame and answer with a frame
              holding a JSON report of it; then close
  data        read one frame, answer "HEX <hex of its plain bytes>\\n"; read 5
              raw bytes, answer "RAW <hex>\\n"; send b"0123456789"; close
  burst       read the agent's line, send "READY\\n" and 3000 bytes of "abc..."
              in one write; wait (20 s at most) for "ACK\\n", send 500 more
              bytes; close
  limit       send a frame whose two lengths are exactly 8192
  over-compressed, over-plain
              send a header announcing 8193 bytes (compressed or plain)
  eos-header, eos-body
              send part of a frame header or body, then close
  secret      send a SET_PASSWORD command frame, then a GET_RESOURCE frame with
              a token; then wait
  reset       read the agent's line, then reset the connection (RST)
  replies     read 3 frames; answer with a frame holding a JSON list of one
              report per frame (plain size, MD5 of the plain bytes, whether
              the body is zlib's level 9 of them); then close
"""
import argparse
import hashlib
import os
import json
import socket
import ssl
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402
from peerlib import frame, limit_frame, recv_exact, recv_frame, recv_line  # noqa: E402


def burst_bytes(start, count):
    return bytes(ord("a") + (i % 26) for i in range(start, start + count))


def serve(conn, case):
    try:
        conn.settimeout(60)
        if case == "session":
            line = recv_line(conn)
            conn.sendall(b"GOT " + line[:-1].hex().encode() + b"\n")
            conn.sendall(frame(b'{"requestID":7,"cmd":"NOOP"}\n'))
            compressed, plain, body, text = recv_frame(conn)
            report = {"compressed": compressed, "plain": plain, "inflated": len(text),
                      "level9": zlib.compress(text, 9) == body, "text": text.decode()}
            conn.sendall(frame(json.dumps(report).encode()))
            time.sleep(0.2)
            return
        if case == "replies":
            reports = []
            for _ in range(3):
                _, plain, body, text = recv_frame(conn)
                reports.append({"plain": plain, "md5": hashlib.md5(text).hexdigest(),
                                "level9": zlib.compress(text, 9) == body})
            conn.sendall(frame(json.dumps(reports).encode()))
            time.sleep(0.2)
            return
        if case == "data":
            _, _, _, text = recv_frame(conn)
            conn.sendall(b"HEX " + text.hex().encode() + b"\n")
            raw = recv_exact(conn, 5)
            conn.sendall(b"RAW " + raw.hex().encode() + b"\n")
            conn.sendall(b"0123456789")
            time.sleep(0.2)
            return
        if case == "reset":
            recv_line(conn)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if case == "burst":
            recv_line(conn)
            conn.sendall(b"READY\n" + burst_bytes(0, 3000))
            conn.settimeout(20)
            recv_line(conn)
            conn.sendall(burst_bytes(3000, 500))
            time.sleep(0.2)
            return
        if case == "limit":
            conn.sendall(limit_frame())
        elif case == "over-compressed":
            conn.sendall(struct.pack(">II", 8193, 10))
        elif case == "over-plain":
            conn.sendall(struct.pack(">II", 10, 8193))
        elif case == "eos-header":
            conn.sendall(frame(b"abc")[:5])
            return
        elif case == "eos-body":
            conn.sendall(frame(b'{"cmd":"NOOP"}')[:12])
            return
        elif case == "secret":
            conn.sendall(frame(b'{"requestID":1,"cmd":"SET_PASSWORD","passwordParams":'
                               b'{"currentPassword":"old-Secret-1","newPassword":"new-Secret-2"}}'))
            conn.sendall(frame(b'{"requestID":2,"cmd":"GET_RESOURCE","resourceParams":'
                               b'{"path":"/a","encToken":"token-Secret-3"}}'))
        while conn.recv(4096):
            pass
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
    parser.add_argument("--case", action="append", required=True)
    args = parser.parse_args()
    context = peerlib.server_context(args.cert, args.key)
    listener = peerlib.loopback_listener(backlog=8)
    peerlib.announce_port(listener.getsockname()[1])

    def handle(raw, number):
        conn = peerlib.tls_accept(context, raw)
        if conn is not None:
            serve(conn, args.case[min(number, len(args.case)) - 1])

    peerlib.accept_loop(listener, handle)


if __name__ == "__main__":
    sys.exit(main())
