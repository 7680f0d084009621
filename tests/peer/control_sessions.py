"""The service's side of control connections, for service_double.py.

Written from the wire protocol: the agent's first line is plain JSON (its
session parameters); the service answers one line; afterwards every command
and every reply is one frame: compressed size and plain size (unsigned
32-bit big-endian), then one zlib stream. Uses Python's zlib only.

Each accepted connection runs the current script (admin command
"CONTROL <json list>"; the default is the empty list), one step at a time:
  {"line": TEXT}          writes TEXT + "\\n" raw (the answer line)
  {"command": OBJECT}     writes the JSON text of OBJECT as one frame, with
                          "${conn}" in it replaced by the connection's number
  {"header": [C, P]}      writes only a frame header announcing C and P bytes
  {"reply": SECONDS}      reads one frame and records it
  {"pause": SECONDS}      sleeps
  {"reset": true}         ends the connection with a TCP reset at once
  {"poll": OBJECT, "until": TEXT, "seconds": S, "count": N}
                          writes OBJECT as a frame and reads its reply,
                          again until a reply contains TEXT, at most N
                          times within S seconds; records every reply, then
                          {"event": "polled", "done": true|false}
After the script the connection is held until the agent closes it (at most
120 s). Records go to control.jsonl in the double's folder, one object a
line: {"conn": n, "event": "opening", "line": ...}, {"event": "reply",
"json": ...}, {"event": "timeout"}, {"event": "closed", "seconds": s} with
the seconds since the opening line, or since the handshake when the agent
ended the connection before its opening line came (then with "error").
"""
import json
import os
import socket
import ssl
import struct
import threading
import time

import peerlib

HOLD_SECONDS = 120


class ControlState:
    def __init__(self, directory):
        self.lock = threading.Lock()
        self.path = os.path.join(directory, "control.jsonl")
        self.script = []
        self.count = 0

    def record(self, entry):
        with self.lock:
            with open(self.path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def next_connection(self):
        with self.lock:
            self.count += 1
            return self.count, list(self.script)


def wait_closed(conn, seconds):
    """True once the agent's side ended within the time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        conn.settimeout(max(0.05, min(1.0, deadline - time.monotonic())))
        try:
            if not conn.recv(4096):
                return True
        except socket.timeout:
            continue
        except (ssl.SSLError, OSError):
            return True
    return False


def serve(state, context, raw):
    number, script = state.next_connection()
    conn = peerlib.tls_accept(context, raw, timeout=30)
    if conn is None:
        state.record({"conn": number, "event": "failed"})
        return
    opened = time.monotonic()
    try:
        conn.settimeout(30)
        opening = peerlib.recv_line(conn)[:-1].decode("utf-8")
        opened = time.monotonic()
        state.record({"conn": number, "event": "opening", "line": opening})
        for step in script:
            if "line" in step:
                conn.sendall((step["line"] + "\n").encode("utf-8"))
            elif "command" in step:
                text = json.dumps(step["command"]).replace("${conn}", str(number))
                conn.sendall(peerlib.frame(text.encode("utf-8")))
            elif "header" in step:
                conn.sendall(struct.pack(">II", *step["header"]))
            elif "reply" in step:
                conn.settimeout(step["reply"])
                try:
                    text = peerlib.recv_frame(conn)[3].decode("utf-8")
                    state.record({"conn": number, "event": "reply", "json": text.rstrip("\n")})
                except socket.timeout:
                    state.record({"conn": number, "event": "timeout"})
            elif "pause" in step:
                time.sleep(step["pause"])
            elif "reset" in step:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                state.record({"conn": number, "event": "reset"})
                return
            elif "poll" in step:
                poll(state, number, conn, step)
        closed = wait_closed(conn, HOLD_SECONDS)
        state.record({"conn": number, "event": "closed" if closed else "held",
                      "seconds": round(time.monotonic() - opened, 3)})
    except (EOFError, ssl.SSLError, OSError) as error:
        state.record({"conn": number, "event": "closed", "error": str(error),
                      "seconds": round(time.monotonic() - opened, 3)})
    finally:
        peerlib.close_quietly(conn)


def poll(state, number, conn, step):
    deadline = time.monotonic() + step.get("seconds", 30)
    done = False
    for _ in range(step.get("count", 100)):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        conn.sendall(peerlib.frame(json.dumps(step["poll"]).encode("utf-8")))
        conn.settimeout(remaining)
        try:
            text = peerlib.recv_frame(conn)[3].decode("utf-8")
        except socket.timeout:
            state.record({"conn": number, "event": "timeout"})
            break
        state.record({"conn": number, "event": "reply", "json": text.rstrip("\n")})
        if step["until"] in text:
            done = True
            break
        time.sleep(0.05)
    state.record({"conn": number, "event": "polled", "done": done})


class ControlServer:
    """A bound listener with serve_forever and server_address, as the
    double's listener table asks."""

    def __init__(self, state, context):
        self.state = state
        self.context = context
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.server_address = self.listener.getsockname()

    def serve_forever(self):
        while True:
            raw, _ = self.listener.accept()
            threading.Thread(target=serve, args=(self.state, self.context, raw), daemon=True).start()


def admin(state, rest):
    """The CONTROL admin command: replaces the script of later connections."""
    script = json.loads(rest)
    if not isinstance(script, list):
        raise ValueError("a list of steps")
    with state.lock:
        state.script = script
    return "OK"
