#!/usr/bin/env python3
"""A relay service for the tests, on 127.0.0.1 (port given or chosen by the system).

Prints its port on the first line of standard output, then serves:

  POST /relay/poll/{id}    the tunnel's long poll: the next queued item (200, JSON) or, after a
                           short wait, 204; every poll is logged with "x-qav-dev" and "x-qav-bind"
  POST /relay/answer/{id}  the tunnel's answers and chunks, logged by their "rid"
  POST /_push              queues the request body as one poll item, as it is
  GET  /_log               {"polls": [...], "answers": {rid: [answer, ...]}}
  *    /device/{path}      what a paired device sends: turned into a poll item for "/{path}" (with
                           the query, the headers, the body in Base64, "ip" and "pfx"), then
                           answered with what the tunnel posts back for it: a whole answer with
                           its status, content type and body, or the chunks in order as one
                           chunked response. The item's "rid" goes out in "x-fake-relay-rid".
                           Headers of the fake itself: "x-fake-relay-ip" and "x-fake-relay-pfx"
                           (the caller's address when absent, left out of the item when empty),
                           "x-fake-relay-stream: 1" (the item's "stream").

It ends when its parent process goes.
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

POLL_WAIT = 0.5
ANSWER_WAIT = 120.0

cond = threading.Condition()
queue = []     # poll items, JSON texts
answers = {}   # rid -> [answer object, ...] in arrival order
polls = []     # {"id", "dev", "bind"}
next_rid = [0]


def ip_prefix(ip):
    if ip in ("127.0.0.1", "::1"):
        return ip
    if ":" in ip:
        return ":".join(ip.split(":")[:4])
    parts = ip.split(".")
    return ".".join(parts[:3]) if len(parts) == 4 else ip


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body=b"", content_type="application/json", extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if status != 204:
            if content_type is not None:
                self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(body)))
        self.end_headers()
        if status != 204 and body:
            self.wfile.write(body)

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def route(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/device/") or path == "/device":
            return self.device()
        body = self.body()
        if self.command == "POST" and path.startswith("/relay/poll/"):
            with cond:
                polls.append({"id": path[len("/relay/poll/"):], "dev": self.headers.get("x-qav-dev", ""),
                              "bind": self.headers.get("x-qav-bind", "")})
                cond.wait_for(lambda: queue, timeout=POLL_WAIT)
                item = queue.pop(0) if queue else None
            if item is None:
                return self.reply(204)
            return self.reply(200, item.encode())
        if self.command == "POST" and path.startswith("/relay/answer/"):
            try:
                answer = json.loads(body)
                rid = answer.get("rid", "?") if isinstance(answer, dict) else "?"
            except ValueError:
                answer, rid = body.decode("utf-8", "replace"), "?"
            with cond:
                answers.setdefault(rid, []).append(answer)
                cond.notify_all()
            return self.reply(200, b"{}")
        if self.command == "POST" and path == "/_push":
            with cond:
                queue.append(body.decode())
                cond.notify_all()
            return self.reply(200, b"{}")
        if self.command == "GET" and path == "/_log":
            with cond:
                text = json.dumps({"polls": polls, "answers": answers})
            return self.reply(200, text.encode())
        return self.reply(404, b'{"error":"no route"}')

    def device(self):
        body = self.body()
        with cond:
            next_rid[0] += 1
            rid = "d%d" % next_rid[0]
        target = self.path[len("/device"):] or "/"
        peer = self.client_address[0]
        item = {"rid": rid, "m": self.command, "p": target, "b": base64.b64encode(body).decode(), "h": {}}
        for name, value in self.headers.items():
            if name.lower().startswith("x-fake-relay-") or name.lower() in ("host", "content-length", "connection"):
                continue
            item["h"][name] = value
        ip = self.headers.get("x-fake-relay-ip", peer)
        pfx = self.headers.get("x-fake-relay-pfx", ip_prefix(peer))
        if ip:
            item["ip"] = ip
        if pfx:
            item["pfx"] = pfx
        if self.headers.get("x-fake-relay-stream") == "1":
            item["stream"] = True
        with cond:
            queue.append(json.dumps(item))
            cond.notify_all()
        extra = [("x-fake-relay-rid", rid)]

        def wait_for(count):
            deadline = time.monotonic() + ANSWER_WAIT
            with cond:
                while len(answers.get(rid, [])) < count:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    cond.wait(left)
                return answers[rid][count - 1]

        first = wait_for(1)
        if first is None:
            return self.reply(504, b'{"error":"no answer"}', extra=extra)
        if "s" in first:
            data = base64.b64decode(first.get("b", ""))
            return self.reply(first["s"], data, first.get("h", {}).get("content-type"), extra)
        # Chunks: in the order of their "seq", each written as it comes.
        self.send_response(200)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        got, n = first, 1
        while got is not None:
            data = base64.b64decode(got.get("b", ""))
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            if got.get("last"):
                break
            n += 1
            got = wait_for(n)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
