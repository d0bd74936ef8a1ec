#!/usr/bin/env python3
"""A plain relayer for the relay benchmark: long-polls the relay, replays each request to the
local API on a thread of its own and posts the answer whole, or chunk by chunk for an event
stream, in the same wire format as QAV's tunnel. Runs until killed.

usage: relay_reference.py RELAY_BASE RELAY_ID API_BASE
"""
import base64
import http.client
import json
import sys
import threading
import urllib.parse

relay_base, relay_id, api_base = sys.argv[1], sys.argv[2], sys.argv[3]
relay = urllib.parse.urlsplit(relay_base)
api = urllib.parse.urlsplit(api_base)
local = threading.local()


def relay_conn():
    c = getattr(local, "relay", None)
    if c is None:
        c = local.relay = http.client.HTTPConnection(relay.hostname, relay.port, timeout=30)
    return c


def post(obj):
    body = json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()
    c = relay_conn()
    c.request("POST", f"/relay/answer/{relay_id}", body, {"content-type": "application/json"})
    c.getresponse().read()


def serve(item):
    rid = item.get("rid", "")
    path = item.get("p", "/")
    if not path.startswith("/"):
        path = "/" + path
    body = base64.b64decode(item["b"]) if item.get("b") else None
    c = http.client.HTTPConnection(api.hostname, api.port, timeout=30)
    c.request(item.get("m", "GET"), path, body, {"x-qav-via": "relay", "x-qav-rid": relay_id})
    r = c.getresponse()
    ct = r.getheader("content-type", "")
    if item.get("stream") is True and "text/event-stream" in ct.lower():
        seq = 0
        while True:
            piece = r.read1(65536)
            if not piece:
                break
            post({"b": base64.b64encode(piece).decode(), "last": False, "rid": rid, "seq": seq})
            seq += 1
        post({"b": "", "last": True, "rid": rid, "seq": seq})
    else:
        data = r.read()
        post({"b": base64.b64encode(data).decode(), "h": {"content-type": ct} if ct else {}, "rid": rid,
              "s": r.status})
    c.close()


def main():
    c = http.client.HTTPConnection(relay.hostname, relay.port, timeout=35)
    while True:
        c.request("POST", f"/relay/poll/{relay_id}", b"")
        r = c.getresponse()
        data = r.read()
        if r.status == 200:
            threading.Thread(target=serve, args=(json.loads(data),), daemon=True).start()


main()
