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
import socket
import ssl
import sys
import threading
import time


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
        try:
            conn.unwrap()
        except (ssl.SSLError, OSError):
            pass
    except (ssl.SSLError, OSError):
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
    parser.add_argument("--mode", default="hold")
    parser.add_argument("--send", default="")
    parser.add_argument("--max-tls", default="")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.max_tls == "1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    payload = args.send.encode("latin-1").decode("unicode_escape").encode("latin-1")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(1.0)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        raw.settimeout(10)
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, args.mode, payload), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
