#!/usr/bin/env python3
"""The target behind a real proxy, for any number of tunnels.

Prints "PORT <n>" on its first line, then answers, on every connection,
"ping" with "pong" and closes it. Runs until it receives SIGTERM or its
parent ends; each connection is bounded to 20 s.
"""
import os
import socket
import threading


def serve(conn):
    try:
        conn.settimeout(20)
        data = b""
        while len(data) < 4:
            chunk = conn.recv(4 - len(data))
            if not chunk:
                return
            data += chunk
        if data == b"ping":
            conn.sendall(b"pong")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parent = os.getppid()
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.settimeout(0.2)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while os.getppid() == parent:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
