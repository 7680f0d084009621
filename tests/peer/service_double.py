#!/usr/bin/env python3
"""Plays the remote service for the agent's tests, over TLS on loopback.

Written from the wire protocol, not from the agent: an HTTPS server that
answers the environment check, redirect, translation and lookup requests from
a table of scripted replies, holds notification channels open and pushes any
line onto them, and records every request it received.

  service_double.py --cert C --key K --dir D [--routes R]

Files in D:
  ports.json      written once listening: {"https": n, "admin": n}
  requests.jsonl  one JSON object per request: method, path, query (the raw
                  query text), params (decoded, in arrival order), headers
                  ([name, value] in arrival order), body; for a body sent
                  with "Content-Encoding: gzip" also gunzipped (its text) or
                  gunzipped_error

Routes (JSON file): {"<path>": {"replies": [REPLY, ...]} or {"stream": true}}
  REPLY: {"status": 200, "body": "...", "headers": [["Name", "value"], ...],
          "close": false}
  Replies are used in order, the last one repeating. A path without a route
  gets 404. A stream route answers 200 and then writes, line by line, what is
  pushed to it; {"stream": true, "lines": [...]} first writes those lines
  (each followed by "\n"), and "end": true then ends the stream at once.
  A stream ends when the client closes its side too. "close" in a REPLY
  drops the TCP connection without answering. In a reply body and in stream
  lines, "${port:NAME}" stands for the port NAME of ports.json, so a redirect
  reply can name the double's own notification URL.
  The environment check path has a default route. The update server's reply
  kinds (a file body, chunked, cut or stalled replies) are in update_routes.py;
  a route {"pki": {...}} is the PKI server of pki_routes.py.

Data host ("data" in ports.json, TLS): data_host.py, scripted by the route
"@data"; records each connection in data.jsonl (its first line at once, the
frames and content when it ends); {"drop": n} closes the first n connections
before TLS.

Admin port (plain TCP on 127.0.0.1, one command per line, answer "OK" or
"ERR <text>"):
  PUSH <line>         writes <line>\\n to every open notification channel;
                      answers "OK <number of channels the line reached>"
  ROUTE <json>        {"path": ..., ...route...} adds or replaces a route
  CLOSE               ends every open notification channel
  CHANNELS            answers "OK <number of open channels>"
  CONTROL <json>      the script of later control connections
                      (control_sessions.py)
  QUIT                stops the double

Every listener is registered in LISTENERS at the end of this file; each gets
a port in ports.json.
"""
import argparse
import gzip
import json
import os
import select
import socket
import socketserver
import sys
import threading
import urllib.parse
import http.server

import control_sessions  # the control connections' side (beside this file)
import data_host  # the data connections' side (beside this file)
import peerlib
import update_routes  # the update server's reply kinds (beside this file)
import pki_routes  # the PKI server (beside this file)

ENV_PATH = "/zcweb/app/public/ajax/env_info"


class State:
    def __init__(self, directory, routes):
        self.lock = threading.Lock()
        self.data_connections = 0  # of the data host, numbered from 1
        self.directory = directory
        self.routes = routes
        self.used = {}
        self.channels = []  # (wfile, event) of open streams
        self.log_path = os.path.join(directory, "requests.jsonl")
        self.ports = {}  # filled once every listener has its port
        self.control = control_sessions.ControlState(directory)

    def expand(self, text):
        for name, port in self.ports.items():
            text = text.replace("${port:%s}" % name, str(port))
        return text

    def record(self, entry):
        with self.lock:
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def record_data(self, entry):
        with self.lock:
            with open(os.path.join(self.directory, "data.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")

    def next_reply(self, path):
        with self.lock:
            route = self.routes.get(path)
            if route is None:
                return None
            if route.get("stream") or "pki" in route:
                return route
            replies = route.get("replies") or [{"status": 200, "body": ""}]
            index = self.used.get(path, 0)
            self.used[path] = index + 1
            return replies[min(index, len(replies) - 1)]


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            split = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length", "0") or "0")
            raw = self.rfile.read(length) if length > 0 else b""
            entry = {
                "method": self.command,
                "path": split.path,
                "query": split.query,
                "params": urllib.parse.parse_qsl(split.query, keep_blank_values=True),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": raw.decode("latin-1"),
            }
            if self.headers.get("Content-Encoding", "").lower() == "gzip":
                try:
                    entry["gunzipped"] = gzip.decompress(raw).decode("utf-8", "replace")
                except (OSError, EOFError) as error:
                    entry["gunzipped_error"] = str(error)
            state.record(entry)
            reply = state.next_reply(split.path)
            if reply is None:
                self.send_plain(404, "")
                return
            if reply.get("stream"):
                self.stream([state.expand(line) for line in reply.get("lines", [])],
                            reply.get("end", False))
                return
            if pki_routes.answer(self, reply, state.directory):
                return
            if update_routes.answer(self, reply, state.expand):
                return
            if reply.get("close"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.send_plain(reply.get("status", 200), state.expand(reply.get("body", "")),
                            reply.get("headers", []))

        def send_plain(self, status, body, headers=()):
            data = body.encode("utf-8")
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True

        def stream(self, lines, end):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            for line in lines:
                self.wfile.write((line + "\n").encode("utf-8"))
            self.wfile.flush()
            if end:
                self.close_connection = True
                return
            ended = threading.Event()
            entry = (self.wfile, ended)
            with state.lock:
                state.channels.append(entry)
            # The client sends nothing after its request: anything readable
            # is its close (a TLS close_notify or the TCP FIN).
            while not ended.wait(0.05):
                try:
                    readable, _, _ = select.select([self.connection], [], [], 0)
                except (OSError, ValueError):
                    break
                if readable:
                    break
            with state.lock:
                if entry in state.channels:
                    state.channels.remove(entry)
            self.close_connection = True

        do_GET = handle_any
        do_POST = handle_any

        def log_message(self, *unused):
            pass

    return Handler


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def admin_handler(state, stop):
    class Admin(socketserver.StreamRequestHandler):
        def handle(self):
            for raw in self.rfile:
                line = raw.decode("utf-8").rstrip("\r\n")
                word, _, rest = line.partition(" ")
                try:
                    answer = self.command(word, rest)
                except Exception as error:  # reported to the test, never fatal
                    answer = "ERR %s" % error
                self.wfile.write((answer + "\n").encode("utf-8"))
                self.wfile.flush()
                if word == "QUIT":
                    stop()
                    return

        def command(self, word, rest):
            if word == "PUSH":
                with state.lock:
                    channels = list(state.channels)
                reached = 0
                for wfile, ended in channels:
                    # A channel that ended meanwhile (its stream already
                    # closed) is no failure of the others.
                    try:
                        wfile.write((rest + "\n").encode("utf-8"))
                    except (OSError, ValueError):
                        ended.set()
                        continue
                    # The writer is unbuffered: the line is sent. The agent
                    # may act on it and close the channel before the flush,
                    # which then fails on the closed stream.
                    reached += 1
                    try:
                        wfile.flush()
                    except (OSError, ValueError):
                        ended.set()
                return "OK %d" % reached
            if word == "ROUTE":
                route = json.loads(rest)
                path = route.pop("path")
                with state.lock:
                    state.routes[path] = route
                    state.used[path] = 0
                return "OK"
            if word == "CLOSE":
                with state.lock:
                    channels = list(state.channels)
                for _, ended in channels:
                    ended.set()
                return "OK %d" % len(channels)
            if word == "CONTROL":
                return control_sessions.admin(state.control, rest)
            if word == "CHANNELS":
                with state.lock:
                    return "OK %d" % len(state.channels)
            if word == "QUIT":
                return "OK"
            return "ERR unknown command"

    return Admin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes")
    args = parser.parse_args()

    routes = {ENV_PATH: {"replies": [{"status": 200, "body": '{"props":{"version":"1.0.0"}}'}]}}
    if args.routes:
        with open(args.routes) as source:
            routes.update(json.load(source))
    state = State(args.dir, routes)
    done = threading.Event()

    # Every listener comes from the table: one port each in ports.json.
    servers = []
    ports = {}
    for name, start in LISTENERS:
        server = start(state, args, done.set)
        servers.append(server)
        ports[name] = server.server_address[1]
    state.ports = dict(ports)
    peerlib.write_atomically(os.path.join(args.dir, "ports.json"), json.dumps(ports))

    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    done.wait()
    with state.lock:
        for _, ended in state.channels:
            ended.set()
    sys.exit(0)


def start_https(state, args, _stop):
    """The HTTPS endpoints: environment check, redirect, translation,
    lookup, PKI and the notification streams, all from the routes."""
    https = TLSServer(("127.0.0.1", 0), make_handler(state))
    return peerlib.wrap_server(https, peerlib.server_context(args.cert, args.key))


def data_handler(state, context):
    """The data host: one TLS connection per transfer, played by
    data_host.py."""
    class Data(socketserver.BaseRequestHandler):
        def handle(self):
            with state.lock:
                state.data_connections += 1
                number = state.data_connections
            data_host.handle(state, context, self.request, number)
    return Data


def start_data(state, args, _stop):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    server = socketserver.ThreadingTCPServer(
        ("127.0.0.1", 0), data_handler(state, peerlib.server_context(args.cert, args.key)))
    server.daemon_threads = True
    return server


def start_admin(state, _args, stop):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    admin = socketserver.ThreadingTCPServer(("127.0.0.1", 0), admin_handler(state, stop))
    admin.daemon_threads = True
    return admin


def start_control(state, args, _stop):
    """The control connections a WAKE names, over TLS."""
    return control_sessions.ControlServer(state.control, peerlib.server_context(args.cert, args.key))


# (name in ports.json, start(state, args, stop) -> a bound server with
# serve_forever and server_address). A later listener (the data
# connections, say) is one more line here.
LISTENERS = [
    ("https", start_https),
    ("admin", start_admin),
    ("control", start_control),
    ("data", start_data),
]

if __name__ == "__main__":
    main()
