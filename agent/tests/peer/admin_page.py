"""Drives the agent's administration page in headless Chromium over the
DevTools protocol (a minimal WebSocket client of RFC 6455): opens the page,
fills the "add" form with an activation code and a local account, submits,
pushes the service's INIT to the device's channel once it is open (through
the service double's admin port), waits for the page's answer and keeps a
screenshot.

    admin_page.py --url U --code C --user N --password P --double-dir D
                  --init LINE --profile DIR --shot PNG --result TXT
Every wait is bounded; the answer text goes to the result file.
"""
import argparse
import base64
import json
import os
import socket
import struct
import subprocess
import threading
import time
import urllib.request


class DevTools:
    def __init__(self, ws_url, timeout=30):
        rest = ws_url[len("ws://"):]
        hostport, path = rest.split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key))
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.sock.recv(4096)
            if not piece:
                raise RuntimeError("DevTools closed during the handshake")
            head += piece
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("DevTools refused the WebSocket: %r" % head[:80])
        self.buffer = head.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0
        self.events = []

    def _send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        header = bytearray([0x81])
        if len(data) < 126:
            header.append(0x80 | len(data))
        elif len(data) < 65536:
            header.append(0x80 | 126)
            header += struct.pack(">H", len(data))
        else:
            header.append(0x80 | 127)
            header += struct.pack(">Q", len(data))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(bytes(header) + mask + masked)

    def _read(self, count):
        while len(self.buffer) < count:
            piece = self.sock.recv(65536)
            if not piece:
                raise RuntimeError("DevTools closed")
            self.buffer += piece
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def _message(self):
        text = b""
        while True:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(length)
            opcode = first & 0x0F
            if opcode in (0x1, 0x0):
                text += payload
                if first & 0x80:
                    return json.loads(text.decode())
            elif opcode == 0x8:
                raise RuntimeError("DevTools closed the WebSocket")

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        for _ in range(100000):
            message = self._message()
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)
        raise RuntimeError("no answer to " + method)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")


def push_init(double_dir, line, stop):
    """Once the device holds its channel, the service's INIT."""
    ports = json.load(open(os.path.join(double_dir, "ports.json")))
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", ports["admin"]), timeout=5) as admin:
                reader = admin.makefile("r")
                admin.sendall(b"CHANNELS\n")
                if reader.readline().strip() not in ("OK 0", ""):
                    admin.sendall(("PUSH %s\n" % line).encode())
                    reader.readline()
                    return
        except OSError:
            pass
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser()
    for name in ("url", "code", "user", "password", "double-dir", "init", "profile", "shot", "result"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--ignore-certificate-errors", "--remote-debugging-port=0", "--window-size=1000,1100",
         "--user-data-dir=" + args.profile, "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    try:
        port_file = os.path.join(args.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        # Chromium creates the file before it writes the port into it.
        words = []
        while not words and time.monotonic() < deadline:
            if os.path.exists(port_file):
                words = open(port_file).read().split()
            if not words:
                time.sleep(0.1)
        port = int(words[0])
        pages = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30))
        page = [p for p in pages if p.get("type") == "page"][0]
        tools = DevTools(page["webSocketDebuggerUrl"])
        tools.call("Page.enable")
        tools.call("Page.navigate", url=args.url)
        deadline = time.monotonic() + 30
        while tools.evaluate("document.readyState") != "complete" or \
                not tools.evaluate("!!document.getElementById('add')"):
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load")
            time.sleep(0.1)

        threading.Thread(target=push_init, args=(args.double_dir, args.init, stop), daemon=True).start()
        fill = """(function () {
            const form = document.getElementById('add');
            form.elements['code'].value = %s;
            form.elements['user'].value = %s;
            form.elements['user-password'].value = %s;
            form.requestSubmit();
            return true; })()""" % (json.dumps(args.code), json.dumps(args.user), json.dumps(args.password))
        tools.evaluate(fill)
        answer = ""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            answer = tools.evaluate("document.getElementById('answer').textContent") or ""
            if answer and answer != "Working...":
                break
            time.sleep(0.2)
        shot = tools.call("Page.captureScreenshot", format="png")
        with open(args.shot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        with open(args.result, "w") as out:
            out.write(answer)
    finally:
        stop.set()
        browser.terminate()
        try:
            browser.wait(timeout=20)
        except subprocess.TimeoutExpired:
            browser.kill()


if __name__ == "__main__":
    main()
