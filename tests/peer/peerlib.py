"""What the tests' Python peers share: the server side of TLS with the test
certificates, a listener on a loopback port the kernel picks, announcing that
port, a bounded accept loop serving each connection on a thread of its own,
and closing without raising.

A peer in another folder imports it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "..", "tests", "peer"))
    import peerlib
"""
import os
import struct
import socket
import ssl
import threading
import time
import zlib

# A peer serves at most this long, so a test that forgets it leaves nothing
# running for ever.
LIFETIME = 240


def server_context(cert, key, max_tls=""):
    """A TLS server context holding the certificate chain; max_tls "1.1" caps
    the protocol at TLS 1.1 (with the ciphers it needs)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if max_tls == "1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    return context


def loopback_listener(backlog=16, timeout=1.0, host="127.0.0.1"):
    """A listening TCP socket on host (loopback unless a test namespace's
    address is given) and a port the kernel picks; accept times out after
    timeout seconds so loops can check their deadline."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(backlog)
    listener.settimeout(timeout)
    return listener


def write_atomically(path, text):
    """Readers of path see nothing or the whole text."""
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.rename(temporary, path)


def announce_port(port, port_file="", stdout=True):
    """"PORT <n>" into the port file (when given) and as the first line of
    standard output (when asked), which the tests' drivers read."""
    line = "PORT %d\n" % port
    if port_file:
        write_atomically(port_file, line)
    if stdout:
        print(line, end="", flush=True)


def wrap_server(server, context):
    """Makes a socketserver-style server speak TLS on every accepted socket."""
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def tls_accept(context, raw, timeout=10):
    """The TLS side of an accepted socket, or None (the socket closed) when
    the handshake fails."""
    raw.settimeout(timeout)
    try:
        return context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        close_quietly(raw)
        return None


def accept_loop(listener, handle, lifetime=LIFETIME):
    """Accepts until the lifetime has passed; handle(raw_socket, number) runs
    on a daemon thread per connection, numbered from 1."""
    number = 0
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        number += 1
        threading.Thread(target=handle, args=(raw, number), daemon=True).start()


def close_quietly(conn, unwrap=False, timeout=None):
    """Closes a connection, first sending TLS's close notification when
    unwrap is set; errors of a peer already gone are ignored."""
    if unwrap and isinstance(conn, ssl.SSLSocket):
        try:
            if timeout is not None:
                conn.settimeout(timeout)
            conn.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
    try:
        conn.close()
    except OSError:
        pass


def recv_exact(conn, n):
    """Exactly n bytes; EOFError when the peer closes first."""
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def recv_line(conn):
    """One line up to and with its "\\n"; EOFError when the peer closes first."""
    data = b""
    while not data.endswith(b"\n"):
        piece = conn.recv(1)
        if not piece:
            raise EOFError
        data += piece
    return data


# The agent's framing: compressed size and plain size as unsigned 32-bit
# big-endian, then one zlib stream. Python's own zlib, never the agent's.
def frame(payload, plain=None, body=None):
    """A frame of payload; plain or body replace the true plain size or the
    compressed bytes, for malformed frames."""
    body = zlib.compress(payload, 9) if body is None else body
    plain = len(payload) if plain is None else plain
    return struct.pack(">II", len(body), plain) + body


def recv_frame(conn):
    """(compressed size, plain size, compressed bytes, plain bytes)."""
    compressed, plain = struct.unpack(">II", recv_exact(conn, 8))
    body = recv_exact(conn, compressed)
    return compressed, plain, body, zlib.decompress(body)


def incompressible(n):
    """n bytes that deflate cannot shrink, for frames near the size limit."""
    out, x = bytearray(), 12345
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def limit_frame():
    """A frame whose compressed and plain sizes are both exactly 8192."""
    for n in range(8192, 7000, -1):
        body = zlib.compress(incompressible(n), 9)
        if len(body) == 8192:
            return struct.pack(">II", 8192, 8192) + body
    raise RuntimeError("no limit frame")
