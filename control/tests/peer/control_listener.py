#!/usr/bin/env python3
"""TLS listener on 127.0.0.1 standing in for the service's control endpoint.

Prints "PORT <n>" on its first output line (and into --port-file when given).
Every accepted connection gets a number (1, 2, ...), appends "CONNECTED <n>"
to the --log file and is served on a thread of its own:
  - with --gate FILE, the TLS handshake waits until FILE exists (at most
    120 s), so connections can be held half-open;
  - after the handshake it appends "ACCEPTED <n>" to the --log file, then
    reads until the client's stream ends and appends "CLOSED <n>"; a failed
    handshake appends "FAILED <n>".
Ends after 240 s, or when killed.
"""
import argparse
import os
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402

lock = threading.Lock()


def note(path, text):
    if not path:
        return
    with lock:
        with open(path, "a") as log:
            log.write(text + "\n")


def serve(raw, number, context, args):
    note(args.log, "CONNECTED %d" % number)
    try:
        if args.gate:
            deadline = time.monotonic() + 120
            while not os.path.exists(args.gate) and time.monotonic() < deadline:
                time.sleep(0.02)
        raw.settimeout(30)
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        note(args.log, "FAILED %d" % number)
        raw.close()
        return
    note(args.log, "ACCEPTED %d" % number)
    try:
        conn.settimeout(120)
        while conn.recv(4096):
            pass
    except (ssl.SSLError, OSError):
        pass
    note(args.log, "CLOSED %d" % number)
    try:
        conn.close()
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", default="")
    parser.add_argument("--gate", default="")
    parser.add_argument("--port-file", default="")
    args = parser.parse_args()

    context = peerlib.server_context(args.cert, args.key)
    listener = peerlib.loopback_listener(timeout=0.5)
    peerlib.announce_port(listener.getsockname()[1], args.port_file)
    peerlib.accept_loop(listener, lambda raw, number: serve(raw, number, context, args))


if __name__ == "__main__":
    sys.exit(main())
