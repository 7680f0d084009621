"""Drives the agent's administration page in headless Chromium over the
DevTools protocol (a minimal WebSocket client of RFC 6455), in three legs:

1. the page over plain HTTP (--plain-url): waits for the status it shows,
   submits the "add" form with a wrong password and keeps the answer;
2. the page over HTTPS (--url): fills the "add" form with an activation code
   and a local account, submits, pushes the service's INIT to the device's
   channel once it is open (through the service double's admin port), waits
   for the page's answer and keeps a screenshot; in a 1280x900 window, what
   the page shows at once after Add and where (answer-seen.txt), and how it
   words failures without JSON (failure-text.txt);
3. top-level navigations: --nav-login (a URL with credentials, which the
   browser then caches), then --nav-target; the text of the page it ends on;
4. the page over plain HTTP under the machine's name (--name-url): the status
   and an owner lookup it shows, and its notice that passwords need HTTPS;
5. another site (a server of this driver on 127.0.0.1:--attack-port): after
   --attack-login (credentials cached for the machine's name), its pages
   embed (image, script, frame), link to and navigate to --attack-target
   followed by EMBEDDED, SCRIPTED, FRAMED, LINKED and NAVIGATED, each without
   a Referer; the text of the page the navigation ends on.

    admin_page.py --url U --plain-url U --code C --user N --password P
                  --double-dir D --init LINE --profile DIR --shot PNG --out DIR
                  --nav-login U --nav-target U --name-url U
                  --attack-login U --attack-target U --attack-port N
Every wait is bounded; the texts go to files in --out: plain-status.txt,
plain-answer.txt, status.txt, answer.txt, answer-seen.txt, failure-text.txt, navigation.txt, name-status.txt,
name-owner.txt, name-notice.txt, attack.txt.
"""
import argparse
import base64
import html
import http.server
import json
import os
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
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


# What DevTools answers an evaluation that meets a document being replaced
# (a navigation under way, or one the page itself starts): not yet, not a fault.
NAVIGATING = ("Inspected target navigated or closed", "Cannot find context with specified id",
              "Execution context was destroyed")


def wait_for(tools, expression, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = tools.evaluate(expression)
        except RuntimeError as error:
            if not any(text in str(error) for text in NAVIGATING):
                raise
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.1)


def open_page(tools, url):
    tools.call("Page.navigate", url=url)
    wait_for(tools, "document.readyState === 'complete' && !!document.getElementById('add')", 30,
             "the page did not load: " + url)
    # The status the page fetches on load.
    return wait_for(tools, "(function () { const t = document.getElementById('status-version').textContent;"
                           " return t !== '...' ? t + ' | ' +"
                           " document.getElementById('status-connection').textContent : ''; })()", 30,
                    "the page showed no status: " + url)


# Where the answer is: "inside" the window, or its edges and the window's.
IN_VIEW = """(function () {
    const r = document.getElementById('answer').getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight ? 'inside'
        : 'outside: ' + r.top + '..' + r.bottom + ' of ' + window.innerHeight; })()"""
WORKING = "Working\u2026"


def submit_add(tools, code, user, password, seen=None):
    """Submits the add form; the answer's text. seen, when given, receives
    what the page showed at once ("shown") and where ("view"), and where the
    final answer is ("answer-view")."""
    fill = """(function () {
        const form = document.getElementById('add');
        form.elements['code'].value = %s;
        form.elements['user'].value = %s;
        form.elements['user-password'].value = %s;
        form.requestSubmit();
        return document.getElementById('answer').textContent; })()""" % (
        json.dumps(code), json.dumps(user), json.dumps(password))
    shown = tools.evaluate(fill) or ""
    if seen is not None:
        seen["shown"] = shown
        seen["view"] = tools.evaluate(IN_VIEW)
    answer = ""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        answer = tools.evaluate("document.getElementById('answer').textContent") or ""
        if answer and answer != WORKING:
            break
        time.sleep(0.2)
    if seen is not None:
        seen["answer-view"] = tools.evaluate(IN_VIEW)
    return answer


def look_up_owner(tools, device_id):
    tools.evaluate("""(function () {
        const form = document.getElementById('owner');
        form.elements['device-id'].value = %s;
        form.requestSubmit();
        return true; })()""" % json.dumps(device_id))
    return wait_for(tools, "document.getElementById('status-owner').textContent", 30, "no owner lookup answer")


def attack_pages(target):
    """The other site's pages: one embeds the target's URLs and then follows
    a link to it, the other navigates to it."""
    def url(word):
        return html.escape(target + word, quote=True)
    head = '<!DOCTYPE html><html><head><meta name="referrer" content="no-referrer"></head><body>'
    embed = (head + '<img src="%s"><script src="%s"></script><iframe src="%s"></iframe>'
             '<a id="go" href="%s" rel="noreferrer">go</a>'
             '<script>window.addEventListener("load", function () {'
             ' setTimeout(function () { document.getElementById("go").click(); }, 500); });</script></body></html>'
             % (url("EMBEDDED"), url("SCRIPTED"), url("FRAMED"), url("LINKED")))
    navigate = head + '<script>location.href = %s;</script></body></html>' % json.dumps(target + "NAVIGATED")
    return {"/embed.html": embed.encode(), "/navigate.html": navigate.encode()}


def serve_attack(port, pages):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path.split("?")[0])
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def navigate(tools, url, where=None):
    """Navigates and waits until the page at where (path and query, default
    those of url) has loaded."""
    if where is None:
        parts = urllib.parse.urlsplit(url)
        where = parts.path + ("?" + parts.query if parts.query else "")
    tools.call("Page.navigate", url=url)
    wait_for(tools, "document.readyState === 'complete' && location.pathname + location.search === %s"
             % json.dumps(where), 30, "no navigation to " + url)


def write(out, name, text):
    with open(os.path.join(out, name), "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    for name in ("url", "plain-url", "code", "user", "password", "double-dir", "init", "profile", "shot", "out",
                 "nav-login", "nav-target", "name-url", "attack-login", "attack-target", "attack-port"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--ignore-certificate-errors", "--remote-debugging-port=0", "--window-size=1280,900",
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

        write(args.out, "plain-status.txt", open_page(tools, args.plain_url))
        write(args.out, "plain-answer.txt", submit_add(tools, args.code, args.user, "not-" + args.password))

        write(args.out, "status.txt", open_page(tools, args.url))
        threading.Thread(target=push_init, args=(args.double_dir, args.init, stop), daemon=True).start()
        seen = {}
        answer = submit_add(tools, args.code, args.user, args.password, seen)
        write(args.out, "answer-seen.txt", "%s | %s | %s" % (seen["shown"], seen["view"], seen["answer-view"]))
        write(args.out, "failure-text.txt", tools.evaluate(
            "describe(500, 'The command failed: disk full') + ' | ' + describe(503, '')") or "")
        shot = tools.call("Page.captureScreenshot", format="png")
        with open(args.shot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        write(args.out, "answer.txt", answer)

        for url in (args.nav_login, args.nav_target):
            navigate(tools, url)
        write(args.out, "navigation.txt", tools.evaluate("document.body ? document.body.innerText : ''") or "")

        write(args.out, "name-status.txt", open_page(tools, args.name_url))
        write(args.out, "name-owner.txt", look_up_owner(tools, "DEV-none"))
        write(args.out, "name-notice.txt", tools.evaluate(
            "(function () { const n = document.getElementById('use-https'); return n.hidden ? '' :"
            " n.innerText + ' | ' + document.getElementById('https-link').href + ' | ' +"
            " ['add', 'update-password', 'update-share'].every(function (id) {"
            " return Array.from(document.getElementById(id).elements).every(function (e) { return e.disabled; });"
            " }); })()") or "")

        navigate(tools, args.attack_login)
        attack = serve_attack(int(args.attack_port), attack_pages(args.attack_target))
        try:
            base = "http://127.0.0.1:%s" % args.attack_port
            target = urllib.parse.urlsplit(args.attack_target)
            navigate(tools, base + "/embed.html", target.path + "?" + target.query + "LINKED")
            navigate(tools, base + "/navigate.html", target.path + "?" + target.query + "NAVIGATED")
            write(args.out, "attack.txt", tools.evaluate("document.body ? document.body.innerText : ''") or "")
        finally:
            attack.shutdown()
    finally:
        stop.set()
        browser.terminate()
        try:
            browser.wait(timeout=20)
        except subprocess.TimeoutExpired:
            browser.kill()


if __name__ == "__main__":
    main()
