#!/usr/bin/python3
"""The page server of the call benchmark's Chromium comparator: serves
call_chromium.html and carries the two pages' messages (POST /send?to=NAME,
GET /recv?me=NAME answers the queued batch, waiting up to 10 s for one). Each
page's status (POST /status?me=NAME) is printed as "status NAME JSON".

Usage: call_chromium_signal.py --host ADDR --port PORT
"""

import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "call_chromium.html")
queues = {}
changed = threading.Condition()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def reply(self, code, body, kind="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        if url.path == "/call.html":
            with open(PAGE, "rb") as f:
                self.reply(200, f.read(), "text/html")
        elif url.path == "/recv" and "me" in query:
            me = query["me"][0]
            with changed:
                changed.wait_for(lambda: queues.get(me), timeout=10)
                batch, queues[me] = queues.get(me, []), []
            self.reply(200, json.dumps(batch))
        else:
            self.reply(404, "[]")

    def do_POST(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if url.path == "/send" and "to" in query:
            with changed:
                queues.setdefault(query["to"][0], []).append(json.loads(body))
                changed.notify_all()
            self.reply(200, "{}")
        elif url.path == "/status" and "me" in query:
            print(f"status {query['me'][0]} {body}", flush=True)
            self.reply(200, "{}")
        else:
            self.reply(404, "{}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(f"listening on {args.host}:{args.port}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
