"""Reply kinds of the update server, for the service double's route table.

A REPLY of a route may carry, beside "status" and "headers":
  "file": PATH      the body is that file's bytes (sent in 64 KiB pieces)
  "chunked": true   the body goes out with Transfer-Encoding: chunked, in
                    chunks of "chunk" bytes (default 65536), then the last chunk
  "length": N       the Content-Length announced, whatever the body's size
  "cut": N          only the first N body bytes are sent, then the connection
                    drops (no last chunk for a chunked body)
  "stall": S        seconds to hold the connection before ending it
Written from HTTP/1.1, not from the updater.
"""
import os
import socket
import time

KEYS = ("file", "chunked", "length", "cut", "stall")
PIECE = 65536


def _pieces(reply, expand):
    path = reply.get("file")
    if path is None:
        data = expand(reply.get("body", "")).encode("utf-8")
        step = reply.get("chunk", PIECE) if reply.get("chunked") else max(len(data), 1)
        for start in range(0, len(data), step):
            yield data[start:start + step]
        return
    step = reply.get("chunk", PIECE)
    with open(path, "rb") as source:
        while True:
            piece = source.read(step)
            if not piece:
                return
            yield piece


def _size(reply, expand):
    path = reply.get("file")
    if path is not None:
        return os.path.getsize(path)
    return len(expand(reply.get("body", "")).encode("utf-8"))


def answer(handler, reply, expand):
    """Answers one request when the reply is of these kinds; False otherwise."""
    if not any(key in reply for key in KEYS):
        return False
    chunked = bool(reply.get("chunked"))
    handler.send_response(reply.get("status", 200))
    for name, value in reply.get("headers", []):
        handler.send_header(name, value)
    handler.send_header("Content-Type", "application/zip")
    if chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(reply.get("length", _size(reply, expand))))
    handler.send_header("Connection", "close")
    handler.end_headers()
    limit = reply.get("cut")
    sent = 0
    try:
        for piece in _pieces(reply, expand):
            if limit is not None:
                piece = piece[:max(limit - sent, 0)]
            if piece:
                if chunked:
                    handler.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    handler.wfile.write(piece)
            sent += len(piece)
            if limit is not None and sent >= limit:
                break
        if chunked and limit is None:
            handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()
        if reply.get("stall"):
            time.sleep(reply["stall"])
    except OSError:
        pass  # the client went away
    handler.close_connection = True
    if limit is not None:
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    return True
