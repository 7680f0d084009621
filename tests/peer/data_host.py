"""The service's data host for the service double, written from the data
channel's wire protocol (never the agent's code): per connection, the first
line (the session parameters), then header frames (compressed JSON) and the
content between START and END, plain or in AES-256-GCM blocks (8-byte
big-endian length, 16-byte tag, ciphertext), decrypted with
python3-cryptography; zip content is listed with Python's zipfile.

The route "@data" scripts the connections:
  {"drop": n,                      the first n connections close before TLS
   "default": BEHAVIOUR,           for every connection not named below
   "connections": {"<n>": BEHAVIOUR}}
BEHAVIOUR (default {"mode": "download"}):
  {"mode": "download"}             reads frames and content until END, an
                                   ERROR frame or the agent's close;
                                   "discard": true counts and hashes plain
                                   content as it comes, keeping no bytes;
                                   "cut_after": n resets the connection
                                   after n bytes of encrypted content
  {"mode": "upload", "content_hex" or "content_file" or "content_size" (a
   pattern of that many bytes), "token": the transfer token (for the key the
   PKI double served for it; the latest key otherwise), "encrypted": bool,
   "cut_after": n (end after n content bytes without TLS shutdown), "cut_by":
   "tcp" (default, a TCP close) | "reset" (how the cut ends the connection),
   "end": "close_notify" | "tcp" | "reset" | "wait" (after the content: TLS
   shutdown, a TCP close without it, a reset, or wait for END; a plain
   content_file without a cut is sent in pieces as it is read), "tamper_block": k (flip a tag bit of
   block k, from 0), "line": the line sent first, "pause": seconds between
   START and the content}

Each connection appends {"number", "line"} to data.jsonl once its first line
has arrived, and one more object when it ends: number, frames (the header objects in order), noops (NOOP frames), content
(length, sha256, path of the bytes kept in the double's folder), short (the
stream ended before the announced length), decrypt_error, blocks and
block_sizes (the plain length of each encrypted block), cut, zip (the
entries' names and sizes, or zip_error), eof ("clean" or the error),
closed: true.
"""
import base64
import hashlib
import io
import json
import os
import socket
import ssl
import struct
import time
import zipfile
import zlib

import peerlib
import pki_routes

# AESGCM is imported where encrypted content is read or sent: most doubles
# never carry any, and importing cryptography is much of a start's CPU time.

BLOCK = 131072


def behaviour(state, number):
    route = state.routes.get("@data", {})
    return route.get("connections", {}).get(str(number)) or route.get("default") or {"mode": "download"}


def served_keys(directory):
    """(token, key bytes) of every key the PKI double served, newest first."""
    out = []
    try:
        with open(os.path.join(directory, "pki.jsonl")) as log:
            for line in log:
                entry = json.loads(line)
                if entry.get("key"):
                    token = json.loads(entry.get("json", "{}")).get("token", "")
                    out.append((token, bytes.fromhex(entry["key"])))
    except (OSError, ValueError):
        pass
    out.reverse()
    return out


def iv_of(token):
    return base64.b64decode(token)[:12]


class Reader:
    """Exact reads over the TLS socket; the end of stream is remembered."""

    def __init__(self, conn):
        self.conn = conn
        self.eof = None

    def exact(self, n):
        data = b""
        while len(data) < n:
            data += self._some(min(n - len(data), 1 << 20))
        return data

    def frame(self):
        compressed, _ = struct.unpack(">II", self.exact(8))
        return json.loads(zlib.decompress(self.exact(compressed)).decode("utf-8"))

    def until_eof(self):
        data = b""
        try:
            while True:
                data += self._some()
        except EOFError:
            return data

    def _some(self, limit=1 << 20):
        """Up to limit bytes; EOFError (the kind of end kept) when none come."""
        try:
            piece = self.conn.recv(limit)
        except ssl.SSLEOFError:
            self.eof = "tcp"
            raise EOFError
        except (OSError, ssl.SSLError) as error:
            self.eof = str(error)
            raise EOFError
        if not piece:
            self.eof = "clean"
            raise EOFError
        return piece


def keep_content(state, number, record, data):
    path = os.path.join(state.directory, "data-%d.bin" % number)
    with open(path, "wb") as out:
        out.write(data)
    record["content"] = {"length": len(data), "sha256": hashlib.sha256(data).hexdigest(), "path": path}
    if record.get("mime") == "application/zip":
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                record["zip"] = [[i.filename, i.file_size,
                                  hashlib.sha256(archive.read(i.filename)).hexdigest()]
                                 for i in archive.infolist()]
        except (zipfile.BadZipFile, OSError, ValueError) as error:
            record["zip_error"] = str(error)


def read_blocks(state, reader, record, total, cut=None):
    """Encrypted content: blocks until total encrypted bytes (or the end of
    stream when total is negative); each block decrypted with the served key
    that verifies it. With cut, the connection is reset once at least cut
    bytes have come."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    keys = served_keys(state.directory)
    chosen = None
    plain = b""
    consumed = 0
    try:
        while total < 0 or consumed < total:
            if cut is not None and consumed >= cut:
                reader.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                record["cut"] = consumed
                return plain, False
            header = reader.exact(24)
            n = struct.unpack(">Q", header[:8])[0]
            tag = header[8:]
            cipher = reader.exact(n)
            consumed += 24 + n
            candidates = [chosen] if chosen else keys
            for token, key in candidates:
                try:
                    block = AESGCM(key).decrypt(iv_of(token), cipher + tag, None)
                    plain += block
                    record.setdefault("block_sizes", []).append(len(block))
                    chosen = (token, key)
                    break
                except Exception:
                    continue
            else:
                record["decrypt_error"] = "no served key verifies block %d" % record.setdefault("blocks", 0)
                return plain, False
            record["blocks"] = record.get("blocks", 0) + 1
    except EOFError:
        return plain, total < 0
    return plain, True


def next_frame(reader, record):
    """The next frame, kept in the record; None at the end or on a broken frame."""
    try:
        header = reader.frame()
    except (EOFError, ValueError, zlib.error):
        return None
    record["frames"].append(header)
    return header


def discard_content(reader, record, size):
    """Plain content of size bytes (until the end when negative), counted and
    hashed in pieces; whether all of it came."""
    digest = hashlib.sha256()
    length = 0
    try:
        while size < 0 or length < size:
            piece = reader._some(1 << 20 if size < 0 else min(size - length, 1 << 20))
            digest.update(piece)
            length += len(piece)
    except EOFError:
        pass
    record["content"] = {"length": length, "sha256": digest.hexdigest()}
    return size < 0 or length == size


def download(state, number, reader, record, discard=False, cut=None):
    while True:
        header = next_frame(reader, record)
        if header is None:
            return
        kind = header.get("state")
        if kind == "NOOP":
            record["noops"] += 1
            continue
        if kind == "ERROR":
            continue
        if kind == "END":
            continue
        if kind != "START" or "content" in record:
            continue
        record["mime"] = header.get("mime", "")
        size, encsize = header.get("size", 0), header.get("encsize", 0)
        encrypted = (header.get("security", 0) & 1) != 0
        if discard and not encrypted:
            if not discard_content(reader, record, size) or size < 0:
                record["short"] = size >= 0
                return
            continue
        if encrypted:
            data, whole = read_blocks(state, reader, record, encsize, cut)
        elif size < 0:
            data, whole = reader.until_eof(), True
        else:
            try:
                data, whole = reader.exact(size), True
            except EOFError:
                data, whole = b"", False
        if not whole:
            record["short"] = True
        keep_content(state, number, record, data)
        if size < 0 or not whole:
            return


def pattern(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def upload(state, number, conn, reader, record, script):
    streamed = (script.get("content_file") and not script.get("encrypted")
                and script.get("cut_after") is None)
    if streamed:
        data = b""
    elif script.get("content_hex") is not None:
        data = bytes.fromhex(script["content_hex"])
    elif script.get("content_file"):
        with open(script["content_file"], "rb") as source:
            data = source.read()
    else:
        data = pattern(script.get("content_size", 0))
    conn.sendall((script.get("line", "{}") + "\n").encode("utf-8"))
    try:
        header = reader.frame()
    except (EOFError, ValueError, zlib.error):
        return
    record["frames"].append(header)
    if header.get("state") != "START":
        return
    time.sleep(script.get("pause", 0))
    wire = b""
    if script.get("encrypted"):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        keys = served_keys(state.directory)
        token = script.get("token")
        key = next((k for t, k in keys if t == token), keys[0][1] if keys else None)
        if key is None:
            record["decrypt_error"] = "no key served"
            return
        token = token or keys[0][0]
        for k, start in enumerate(range(0, len(data), BLOCK)):
            sealed = AESGCM(key).encrypt(iv_of(token), data[start:start + BLOCK], None)
            cipher, tag = sealed[:-16], bytearray(sealed[-16:])
            if script.get("tamper_block") == k:
                tag[0] ^= 1
            wire += struct.pack(">Q", len(cipher)) + bytes(tag) + cipher
    else:
        wire = data
    if streamed:
        sent = 0
        with open(script["content_file"], "rb") as source:
            for piece in iter(lambda: source.read(1 << 20), b""):
                conn.sendall(piece)
                sent += len(piece)
        record["sent"] = sent
    cut = script.get("cut_after")
    if cut is not None:
        conn.sendall(wire[:cut])
        record["cut"] = cut
        if script.get("cut_by", "tcp") == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closed without TLS shutdown, by the caller.
        return
    if not streamed:
        conn.sendall(wire)
        record["sent"] = len(data)
    end = script.get("end", "wait")
    if end == "close_notify":
        try:
            conn.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
        record["ended"] = "close_notify"
    elif end == "tcp":
        # Python closes without TLS shutdown: a TCP close alone.
        record["ended"] = "tcp"
    elif end == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        record["ended"] = "reset"
    else:
        while next_frame(reader, record) is not None:
            pass


def handle(state, context, raw, number):
    """One data connection, numbered from 1."""
    route = state.routes.get("@data", {})
    if number <= route.get("drop", 0):
        state.record_data({"number": number, "dropped": True})
        peerlib.close_quietly(raw)
        return
    conn = peerlib.tls_accept(context, raw)
    if conn is None:
        return
    script = behaviour(state, number)
    record = {"number": number, "frames": [], "noops": 0}  # "line" only in the first entry
    reader = Reader(conn)
    try:
        conn.settimeout(peerlib.LIFETIME)
        line = peerlib.recv_line(conn).decode("utf-8", "replace")
        # The first line is logged at once, for tests that wait on it.
        state.record_data({"number": number, "line": line})
        mode = script.get("mode", "download")
        if mode == "download":
            download(state, number, reader, record, script.get("discard", False), script.get("cut_after"))
        elif mode == "upload":
            upload(state, number, conn, reader, record, script)
        if record.get("cut") is None and record.get("ended") is None:
            reader.until_eof()
    except (EOFError, OSError, ValueError):
        pass
    record["eof"] = reader.eof
    record["closed"] = True
    state.record_data(record)
    peerlib.close_quietly(conn)
