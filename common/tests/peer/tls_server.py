#!/usr/bin/env python3
"""Scripted TLS server on 127.0.0.1 for the HTTPS client tests.

Prints "PORT <n>" on its first output line, then serves connections until it
is killed or its parent's pipe closes. Modes:
  hold     after the handshake, wait for the client to close; answer its
           close notification with ours.
  version  send the negotiated protocol name as one line, then as hold.
  silent   after the handshake, never read nor answer: a close notification
           from the client stays unanswered.
  script   send the bytes of --send (Python escapes allowed), then as hold.
Options --max-tls 1.1 caps the server's protocol version.
"""
import argparse
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402


def serve(conn, mode, payload):
    try:
        if mode == "version":
            conn.sendall((conn.version() + "\n").encode())
        elif mode == "script":
            conn.sendall(payload)
        if mode == "silent":
            time.sleep(60)
            return
        conn.settimeout(60)
        while True:
            data = conn.recv(4096)
            if not data:
                break
        peerlib.close_quietly(conn, unwrap=True)
    except (ssl.SSLError, OSError):
        pass
    finally:
        peerlib.close_quietly(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", default="hold")
    parser.add_argument("--send", default="")
    parser.add_argument("--max-tls", default="")
    args = parser.parse_args()

    context = peerlib.server_context(args.cert, args.key, args.max_tls)
    payload = args.send.encode("latin-1").decode("unicode_escape").encode("latin-1")

    listener = peerlib.loopback_listener()
    peerlib.announce_port(listener.getsockname()[1])

    def handle(raw, _number):
        conn = peerlib.tls_accept(context, raw)
        if conn:
            serve(conn, args.mode, payload)

    peerlib.accept_loop(listener, handle)


if __name__ == "__main__":
    sys.exit(main())
