#!/usr/bin/env python3
"""Stands in for the service's environment endpoint over HTTPS on loopback.

Binds 127.0.0.1 on a port the kernel picks, writes "PORT <n>" to the port
file (or standard output), appends "<method> <path>" for each request to the
request log, and answers every GET with the given status and JSON body.

  env_server.py --cert C --key K --log L [--port-file P] [--status 200] [--body JSON]
"""
import argparse
import http.server
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peer"))
import peerlib  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default='{"props":{"version":"9.8.7"}}')
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with open(args.log, "a") as log:
                log.write("GET %s\n" % self.path)
            body = (args.body + "\n").encode()
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    peerlib.wrap_server(server, peerlib.server_context(args.cert, args.key))
    peerlib.announce_port(server.server_address[1], args.port_file or "", stdout=not args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
