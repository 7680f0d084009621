"""A TLS peer that takes compressed JSON posts: for each request it writes
the request line, the header lines, an empty line and the gunzipped body
(or "UNDECODABLE") to <dir>/request-<n>.txt, then answers 200.

    gzip_sink.py --cert C --key K --dir D
"""
import argparse
import gzip
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402

HEAD_LIMIT = 64 * 1024


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > HEAD_LIMIT:
            return None, None
        data += piece
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return lines, body[:length]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    context = peerlib.server_context(args.cert, args.key)
    listener = peerlib.loopback_listener()

    def handle(raw, number):
        conn = peerlib.tls_accept(context, raw)
        if conn is None:
            return
        try:
            lines, body = read_request(conn)
            if lines is None:
                return
            try:
                text = gzip.decompress(body).decode("utf-8")
            except (OSError, EOFError, UnicodeDecodeError):
                text = "UNDECODABLE"
            peerlib.write_atomically(os.path.join(args.dir, "request-%d.txt" % number),
                                     "\n".join(lines) + "\n\n" + text)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        finally:
            peerlib.close_quietly(conn, unwrap=True, timeout=2)

    peerlib.announce_port(listener.getsockname()[1], os.path.join(args.dir, "port"), stdout=False)
    peerlib.accept_loop(listener, handle, lifetime=120)


if __name__ == "__main__":
    main()
