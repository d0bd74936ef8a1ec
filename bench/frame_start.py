#!/usr/bin/python3
"""Navigation to the frame's first frame in the WebKitGTK host, beside a bare React page of the same script.

A bare WebKitGTK window (python3-gi, WebKit 4.1) serves the e2e build of the front end from a
"qav:" scheme, with a stand-in bridge that answers every command with null, and loads in turn
the app ("/", the frame with its rail and title bar) and "/bench-frame.html" (the same chunks,
one line of text). A user script notes the first animation frame after the marked elements
appear (performance.now(), from the navigation's start) and posts it. Prints the medians and the
ratio frame / bare (target: within 1.2). Runs on a private Xvfb and session bus, ended by pid.
Chromium: bench/frame_start.mjs.

  (cd frontend && npm run build:e2e) && /usr/bin/python3 bench/frame_start.py [--rounds N] [--dist frontend/dist-e2e]
Needs Xvfb, dbus-daemon, python3-gi and gir1.2-webkit2-4.1 (scripts/install-deps.sh).
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from desktop_start import start_bus, start_xvfb  # noqa: E402

HOST = r'''
import os, sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2, Gio, GLib
root, rounds = sys.argv[1], int(sys.argv[2])
TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2",
         ".woff": "font/woff", ".ttf": "font/ttf", ".svg": "image/svg+xml", ".json": "application/json"}
def serve(req):
    path = req.get_path().lstrip("/") or "index.html"
    full = os.path.join(root, path)
    if not os.path.isfile(full):
        full = os.path.join(root, "index.html")
    data = open(full, "rb").read()
    kind = TYPES.get(os.path.splitext(full)[1], "application/octet-stream")
    req.finish(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data), kind)
ctx = WebKit2.WebContext.get_default()
ctx.register_uri_scheme("qav", serve)
ctx.get_security_manager().register_uri_scheme_as_secure("qav")
ctx.get_security_manager().register_uri_scheme_as_cors_enabled("qav")
manager = WebKit2.UserContentManager()
manager.register_script_message_handler("bench")
MARKER = """(() => {
  window.__QAV__ = { invoke: () => Promise.resolve(null), listen: () => () => {}, assetUrl: (p) => p };
  const wanted = () => document.querySelector("[data-bare]") ||
    (document.querySelector("[data-testid=rail]") && document.querySelector("[data-testid=title-bar]"));
  const seen = new MutationObserver(() => {
    if (!wanted()) return;
    seen.disconnect();
    requestAnimationFrame(() => window.webkit.messageHandlers.bench.postMessage(String(performance.now())));
  });
  seen.observe(document, { childList: true, subtree: true });
})();"""
manager.add_script(WebKit2.UserScript(MARKER, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                      WebKit2.UserScriptInjectionTime.START, None, None))
pages = ["qav://app/", "qav://app/bench-frame.html"]
plan = pages * (rounds + 1)  # the first pair warms up
step = [0]
def on_message(_m, result):
    if step[0] >= 2:
        print(f"{'frame' if step[0] % 2 == 0 else 'bare'} {result.get_js_value().to_string()}", flush=True)
    step[0] += 1
    if step[0] >= len(plan):
        Gtk.main_quit()
        return
    GLib.idle_add(lambda: view.load_uri(plan[step[0]]) and False)
manager.connect("script-message-received::bench", on_message)
win = Gtk.Window(title="QAV")
win.set_default_size(1120, 740)
view = WebKit2.WebView(web_context=ctx, user_content_manager=manager)
win.add(view)
win.connect("destroy", Gtk.main_quit)
view.load_uri(plan[0])
win.show_all()
Gtk.main()
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--dist", default=os.path.join(ROOT, "frontend", "dist-e2e"))
    a = ap.parse_args()
    if not os.path.isfile(os.path.join(a.dist, "bench-frame.html")):
        sys.exit(f"{a.dist} has no bench page: (cd frontend && npm run build:e2e)")
    xvfb, disp = start_xvfb()
    bus, bus_addr = start_bus()
    try:
        env = dict(os.environ, DISPLAY=disp, DBUS_SESSION_BUS_ADDRESS=bus_addr, NO_AT_BRIDGE="1")
        env.pop("WAYLAND_DISPLAY", None)
        out = subprocess.run(["/usr/bin/python3", "-c", HOST, a.dist, str(a.rounds)], env=env,
                             capture_output=True, text=True, timeout=600).stdout
        if os.environ.get("BENCH_VERBOSE"):
            print(out)
        times = {"frame": [], "bare": []}
        for line in out.splitlines():
            name, _, ms = line.partition(" ")
            if name in times:
                times[name].append(float(ms))
        frame, bare = statistics.median(times["frame"]), statistics.median(times["bare"])
        print(f"WebKitGTK, {len(times['frame'])} rounds")
        print(f"frame (rail and title bar): median {frame:.1f} ms to the first frame")
        print(f"bare React page, same script: median {bare:.1f} ms to the first frame")
        print(f"ratio frame / bare: {frame / bare:.2f} (target: within 1.2)")
    finally:
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()


if __name__ == "__main__":
    main()
