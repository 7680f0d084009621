#!/usr/bin/env python3
"""A small UPnP media server over HTTP, written from the ContentDirectory:1
protocol: a device description, a service description and SOAP Browse,
Search and GetSearchCapabilities answered from a JSON tree of objects.

Prints "PORT <n>" first. --config is a JSON file:
  description: the device description text ("{BASE}" becomes http://host:port)
  scpd: the service description text
  objects: [{"id", "parentID", "title", "container", "res", "size"}]
  searchcaps: the SearchCaps text
  metadata: whether BrowseMetadata is answered (else an empty result)
  cap: the most objects in one reply
  media: {"/path": {"body": text, "length": the Content-Length sent}}
  delays: {"/path": seconds a GET of that path waits before its answer}
Every request is recorded in --record as one JSON line: method, path,
action and the SOAP arguments in order. Serves for at most --limit seconds.
"""
import argparse
import html
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{}</s:Body></s:Envelope>')


def didl(objects, base):
    out = ['<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
           'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">']
    for o in objects:
        tag = "container" if o.get("container") else "item"
        out.append('<%s id="%s" parentID="%s" restricted="1">' % (tag, html.escape(o["id"]), html.escape(o["parentID"])))
        out.append("<dc:title>%s</dc:title>" % html.escape(o.get("title", "")))
        out.append("<upnp:class>object.%s</upnp:class>" % ("container" if o.get("container") else "item"))
        if "res" in o:
            size = ' size="%s"' % o["size"] if "size" in o else ""
            out.append("<res%s>%s</res>" % (size, html.escape(o["res"].replace("{BASE}", base))))
        out.append("</%s>" % tag)
    out.append("</DIDL-Lite>")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    objects = config.get("objects", [])
    cap = config.get("cap", 1000000)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *unused):
            pass

        def record(self, entry):
            with lock, open(args.record, "a") as out:
                out.write(json.dumps(entry) + "\n")

        def send(self, body, length=None, status=200):
            data = body.encode("utf-8") if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data) if length is None else length))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record({"method": "GET", "path": self.path})
            base = "http://%s:%d" % self.server.server_address
            path = self.path.split("?")[0]
            time.sleep(config.get("delays", {}).get(path, 0))
            if path == "/desc.xml":
                self.send(config["description"].replace("{BASE}", base))
            elif path == "/scpd.xml":
                self.send(config["scpd"])
            elif self.path in config.get("media", {}):
                media = config["media"][self.path]
                self.send(media["body"], media.get("length"))
            else:
                self.send("", status=404)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
            match = re.search(r"<u:(\w+) xmlns:u=\"[^\"]*\">(.*)</u:\1>", body, re.S)
            action = match.group(1) if match else ""
            arguments = re.findall(r"<(\w+)>(.*?)</\1>", match.group(2) if match else "", re.S)
            arguments = [[name, html.unescape(value)] for name, value in arguments]
            self.record({"method": "POST", "path": self.path, "action": action, "arguments": arguments})
            values = dict(arguments)
            if action == "GetSearchCapabilities":
                reply = "<SearchCaps>%s</SearchCaps>" % html.escape(config.get("searchcaps", ""))
            elif action in ("Browse", "Search"):
                start = int(values.get("StartingIndex", "0"))
                count = int(values.get("RequestedCount", "0")) or cap
                if action == "Browse" and values.get("BrowseFlag") == "BrowseMetadata":
                    found = [o for o in objects if o["id"] == values["ObjectID"]] if config.get("metadata") else []
                elif action == "Browse":
                    found = [o for o in objects if o["parentID"] == values["ObjectID"]]
                else:
                    criteria = values.get("SearchCriteria", "")
                    by_id = re.fullmatch(r'@id = "(.*)"', criteria)
                    by_title = re.fullmatch(r'dc:title contains "(.*)"', criteria)
                    if by_id:
                        found = [o for o in objects if o["id"] == by_id.group(1)]
                    elif by_title:
                        found = [o for o in objects if by_title.group(1).lower() in o.get("title", "").lower()]
                    else:
                        found = []
                page = found[start:start + min(count, cap)]
                reply = ("<Result>%s</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>"
                         "<UpdateID>1</UpdateID>" % (html.escape(didl(page, "http://%s:%d" % self.server.server_address)), len(page), len(found)))
            else:
                self.send("", status=500)
                return
            self.send(ENVELOPE.format('<u:%sResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s'
                                      '</u:%sResponse>' % (action, reply, action)))

    server = ThreadingHTTPServer((args.host, 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(args.limit)
    server.shutdown()


if __name__ == "__main__":
    main()
