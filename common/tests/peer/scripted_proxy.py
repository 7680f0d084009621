#!/usr/bin/env python3
"""Scripted HTTP CONNECT and SOCKS proxy for one client connection.

Written from RFC 7231 (CONNECT), RFC 2617 (Digest), SOCKS 4, RFC 1928 and
RFC 1929. Prints "PORT <n>" on its first line, serves one client
with the scenario named on the command line, writes every byte it received
(hex, one line per message) to the record file and exits. After a granted
tunnel it answers "ping" with "pong".

usage: scripted_proxy.py SCENARIO RECORD_FILE [USER PASSWORD]
"""
import hashlib
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peer"))
from peerlib import recv_exact as read_exact  # noqa: E402

scenario, record_path = sys.argv[1], sys.argv[2]
user = sys.argv[3] if len(sys.argv) > 3 else ""
password = sys.argv[4] if len(sys.argv) > 4 else ""
REALM = "proxy realm, with comma"
NONCE = "abc,def=="
OPAQUE = "op=aque"
received = []


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    received.append(data)
    return data.decode()


def auth_params(header):
    """Parse the Digest parameters the client sent (quoted values allowed)."""
    params, i, s = {}, 0, header
    while i < len(s):
        while i < len(s) and s[i] in ", ":
            i += 1
        j = s.find("=", i)
        if j < 0:
            break
        name = s[i:j].strip()
        i = j + 1
        if i < len(s) and s[i] == '"':
            k = s.find('"', i + 1)
            params[name] = s[i + 1:k]
            i = k + 1
        else:
            k = s.find(",", i)
            k = len(s) if k < 0 else k
            params[name] = s[i:k].strip()
            i = k
    return params


def authorization(head):
    for line in head.split("\r\n")[1:]:
        if line.lower().startswith("proxy-authorization:"):
            return line.split(":", 1)[1].strip()
    return ""


def digest_ok(head, qop):
    value = authorization(head)
    if not value.startswith("Digest "):
        return False
    p = auth_params(value[len("Digest "):])
    uri = head.split(" ")[1]
    ha1 = md5("%s:%s:%s" % (user, REALM, password))
    ha2 = md5("CONNECT:%s" % uri)
    if qop:
        if p.get("qop") != "auth" or len(p.get("nc", "")) != 8:
            return False
        expected = md5(":".join([ha1, NONCE, p["nc"], p["cnonce"], "auth", ha2]))
    else:
        if "qop" in p or "nc" in p or "cnonce" in p:
            return False
        expected = md5("%s:%s:%s" % (ha1, NONCE, ha2))
    return (p.get("response") == expected and p.get("username") == user and
            p.get("realm") == REALM and p.get("nonce") == NONCE and p.get("uri") == uri and
            p.get("opaque") == OPAQUE and "algorithm" not in p)


def reply(conn, status, headers=(), body=b""):
    text = "HTTP/1.1 %s\r\n" % status
    for h in headers:
        text += h + "\r\n"
    if status.startswith("407"):
        text += "Content-Length: %d\r\n" % len(body)
    conn.sendall(text.encode() + b"\r\n" + body)


def tunnel(conn):
    data = read_exact(conn, 4)
    received.append(data)
    if data == b"ping":
        conn.sendall(b"pong")


def http(conn):
    head = read_head(conn)
    if scenario in ("digest", "digest-noqop"):
        qop = scenario == "digest"
        challenge = 'Digest realm="%s", nonce="%s", opaque="%s"%s' % (
            REALM, NONCE, OPAQUE, ', qop="auth,auth-int"' if qop else "")
        # Head and body in one send: the client must not wait for more.
        reply(conn, "407 Proxy Authentication Required",
              ["Proxy-Authenticate: NTLM", "proxy-authenticate: " + challenge], b"denied")
        head = read_head(conn)
        if digest_ok(head, qop):
            reply(conn, "200 Connection established")
            tunnel(conn)
        else:
            reply(conn, "403 Forbidden")
    elif scenario == "cached":
        # The first request must already carry a Proxy-Authorization line.
        reply(conn, "200 Connection established" if authorization(head) else "403 Forbidden")
        tunnel(conn)
    elif scenario == "basic":
        reply(conn, "407 Proxy Authentication Required", ['Proxy-Authenticate: Basic realm="x"'])
        head = read_head(conn)
        reply(conn, "200 Connection established")
        tunnel(conn)
    elif scenario == "refuse":
        for _ in range(10):
            reply(conn, "407 Proxy Authentication Required",
                  ['Proxy-Authenticate: Basic realm="x"'], b"no")
            head = read_head(conn)
    elif scenario.startswith("status"):
        reply(conn, scenario[len("status"):] + " Nope")


def socks4(conn):
    data = read_exact(conn, 8)
    while not data.endswith(b"\0") or len(data) == 8:
        data += read_exact(conn, 1)
    received.append(data)
    conn.sendall(bytes([0, 91 if scenario == "socks4-refuse" else 90, 0, 0, 0, 0, 0, 0]))
    if scenario == "socks4":
        tunnel(conn)


def socks5(conn):
    greeting = read_exact(conn, 2)
    greeting += read_exact(conn, greeting[1])
    received.append(greeting)
    method = {"socks5-none": 0, "socks5-reject": 255}.get(scenario, 2)
    conn.sendall(bytes([5, method]))
    if method == 255:
        return
    if method == 2:
        head = read_exact(conn, 2)
        name = read_exact(conn, head[1])
        plen = read_exact(conn, 1)
        secret = read_exact(conn, plen[0])
        received.append(head + name + plen + secret)
        ok = name.decode() == user and secret.decode() == password
        conn.sendall(bytes([1, 0 if ok else 1]))
        if not ok:
            return
    request = read_exact(conn, 4)
    if request[3] == 1:
        request += read_exact(conn, 6)
    else:
        length = read_exact(conn, 1)
        request += length + read_exact(conn, length[0] + 2)
    received.append(request)
    if scenario == "socks5-fail":
        conn.sendall(bytes([5, 5, 0, 1, 0, 0, 0, 0, 0, 0]))
        return
    # An IPv6 bound address: 22 bytes, longer than the shortest reply.
    conn.sendall(bytes([5, 0, 0, 4]) + bytes(range(16)) + bytes([1, 187]))
    tunnel(conn)


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(20)
    print("PORT %d" % server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.settimeout(20)
    try:
        if scenario == "echo":  # the target behind a real proxy
            tunnel(conn)
        elif scenario.startswith("socks4"):
            socks4(conn)
        elif scenario.startswith("socks5"):
            socks5(conn)
        else:
            http(conn)
    except (EOFError, OSError):
        pass
    finally:
        with open(record_path, "w") as out:
            for data in received:
                out.write(data.hex() + "\n")
        conn.close()


main()
