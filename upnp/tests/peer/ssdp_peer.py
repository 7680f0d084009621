#!/usr/bin/env python3
"""SSDP peer written from the protocol (UDP, group 239.255.255.250:1900).

Joins the group on --address, port 1900, and records every datagram it
receives as one JSON line {"from": [host, port], "hex": ...} in --record.
To the sender of each M-SEARCH it sends, one by one, the datagrams listed in
--answers (a JSON list of strings, sent as latin-1 bytes). With --notify it
also sends those datagrams (same form) to the group from port 1900, once
after start. Prints "READY" when its socket is joined; ends after --limit
seconds.
"""
import argparse
import json
import socket
import struct
import sys
import time

GROUP = "239.255.255.250"
PORT = 1900


def load(path):
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        return [text.encode("latin-1") for text in json.load(f)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--answers", default="")
    parser.add_argument("--notify", default="")
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()
    answers = load(args.answers)
    notices = load(args.notify)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((GROUP, PORT))
    membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(args.address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.address))
    sock.settimeout(0.5)

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
    sender.bind((args.address, 0))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.address))
    print("READY", flush=True)

    for notice in notices:
        sock.sendto(notice, (GROUP, PORT))
        time.sleep(0.05)

    deadline = time.monotonic() + args.limit
    while time.monotonic() < deadline:
        try:
            data, source = sock.recvfrom(65536)
        except socket.timeout:
            continue
        with open(args.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"from": list(source), "hex": data.hex()}) + "\n")
        if data.startswith(b"M-SEARCH"):
            for answer in answers:
                sender.sendto(answer, source)
                time.sleep(0.05)
    return 0


if __name__ == "__main__":
    sys.exit(main())
