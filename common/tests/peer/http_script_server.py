#!/usr/bin/env python3
"""Scripted HTTP server on 127.0.0.1 (or --host), over TLS (--cert/--key) or plain TCP.

Prints "PORT <n>" first. For each connection: reads one request (the head,
then a Content-Length body or a chunked body up to its last chunk), stores
the request bytes in --record (when given), then sends the reply pieces
(--piece, repeatable, Python escapes allowed) with a short pause between
them so that each arrives in its own read (--gap seconds, 0.08 by default),
and closes the connection.
--half-close ends the TCP stream without a TLS close notification and then
reads until the client closes.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = None
    chunked = False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    while True:
        if chunked and (rest == b"0\r\n\r\n" or rest.endswith(b"\r\n0\r\n\r\n")):
            break
        if not chunked and len(rest) >= (length or 0):
            break
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def serve(conn, args, pieces, counter):
    try:
        conn.settimeout(20)
        request = read_request(conn)
        if args.record:
            with counter["lock"]:
                counter["n"] += 1
                name = args.record if counter["n"] == 1 else "%s.%d" % (args.record, counter["n"])
            with open(name + ".tmp", "wb") as f:
                f.write(request)
            import os
            os.rename(name + ".tmp", name)
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(args.gap)
            conn.sendall(piece)
        if args.linger:
            time.sleep(args.linger)
        if args.half_close:
            # Drops the TLS state: the shutdown and the reads are the raw socket's.
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(4096):
                pass
            return
        if isinstance(conn, ssl.SSLSocket) and not args.abrupt:
            try:
                conn.settimeout(2)
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass
    except (ssl.SSLError, OSError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--record", default="")
    parser.add_argument("--piece", action="append", default=[])
    parser.add_argument("--linger", type=float, default=0.0)
    parser.add_argument("--gap", type=float, default=0.08)
    parser.add_argument("--abrupt", action="store_true")
    parser.add_argument("--half-close", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    pieces = [unescape(p) for p in args.piece]

    context = peerlib.server_context(args.cert, args.key) if args.cert else None

    listener = peerlib.loopback_listener(host=args.host)
    peerlib.announce_port(listener.getsockname()[1])

    counter = {"n": 0, "lock": threading.Lock()}

    def handle(raw, _number):
        raw.settimeout(10)
        conn = peerlib.tls_accept(context, raw) if context else raw
        if conn:
            serve(conn, args, pieces, counter)

    peerlib.accept_loop(listener, handle)


if __name__ == "__main__":
    sys.exit(main())
