#!/usr/bin/python3
"""Front-end start: QAV's window up to the page's ui_mounted call, beside a bare WebKitGTK window.

QAV serves its embedded (Brotli-compressed) front end from its "qav:" scheme; the bare window
(python3-gi, WebKitGTK 4.1) serves the same built files from the folder on disk, from a "qav:"
scheme too, with a stand-in for the bridge that reports the page's ui_mounted call. Each round
runs both from a process start, on a private Xvfb and session bus that this script starts and
ends by pid, and measures the time to ui_mounted (QAV: the "ui.mounted" audit record reaching
"audit.json" or its journal). Prints the medians and the ratio QAV / bare (target: at most 1.2),
then how much the embedded front end adds to the program (target: at most the compressed files
plus 5 %).

  /usr/bin/python3 bench/frontend_mount.py [--rounds N] [--qav build/qav] [--dist build/frontend/dist]
Needs Xvfb, dbus-daemon, binutils, python3-gi and gir1.2-webkit2-4.1 (scripts/install-deps.sh).
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from desktop_start import start_bus, start_xvfb  # noqa: E402

BARE = r'''
import mimetypes, os, sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2, Gio, GLib
root = sys.argv[1]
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
ctx.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
manager = WebKit2.UserContentManager()
manager.register_script_message_handler("qav")
def on_message(_m, result):
    if result.get_js_value().to_string() == "ui_mounted":
        print("MOUNTED", flush=True)
manager.connect("script-message-received::qav", on_message)
manager.add_script(WebKit2.UserScript(
    "window.__QAV__ = { invoke: (c) => { window.webkit.messageHandlers.qav.postMessage(c); return Promise.resolve(null); }, listen: () => () => {} };",
    WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
win = Gtk.Window(title="QAV")
win.set_default_size(1120, 740)
view = WebKit2.WebView(web_context=ctx, user_content_manager=manager)
win.add(view)
win.connect("destroy", Gtk.main_quit)
view.load_uri("qav://app/")
win.show_all()
Gtk.main()
'''


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    time.sleep(0.5)  # the web processes follow their parent


def mounted_in(data):
    for name in ("audit.json", "audit.json.journal"):
        try:
            with open(os.path.join(data, name), "rb") as f:
                if b"ui.mounted" in f.read():
                    return True
        except OSError:
            pass
    return False


def run_qav(qav, env, data):
    t0 = time.monotonic()
    p = subprocess.Popen([qav], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    took = None
    while time.monotonic() - t0 < 60:
        if mounted_in(data):
            took = time.monotonic() - t0
            break
        time.sleep(0.002)
    stop(p)
    return took


def run_bare(dist, env):
    t0 = time.monotonic()
    p = subprocess.Popen(["/usr/bin/python3", "-c", BARE, dist], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    took = None
    line = p.stdout.readline()
    if line.strip() == b"MOUNTED":
        took = time.monotonic() - t0
    stop(p)
    return took


def symbol_sizes(binary):
    """Bytes of the embedded pack, and of the table's own code (and a Brotli decoder, were one linked in)."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True).stdout
    pack = code = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4:
            continue
        size, name = int(parts[1], 16), parts[3]
        if name == "qav_assets_pack":
            pack += size
        elif "Brotli" in name or name.startswith("_ZN6assets"):
            code += size
    return pack, code


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--qav", default=os.path.join(ROOT, "build", "qav"))
    ap.add_argument("--dist", default=os.path.join(ROOT, "build", "frontend", "dist"))
    a = ap.parse_args()
    for tool in ("Xvfb", "dbus-daemon", "nm"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: bash scripts/install-deps.sh")
    if not os.path.isfile(os.path.join(a.dist, "index.html")):
        sys.exit(f"{a.dist} holds no built front end: bash scripts/build.sh")

    work = tempfile.mkdtemp(prefix="qav-bench-frontend-")
    xvfb, disp = start_xvfb()
    bus, bus_addr = start_bus()
    try:
        env = dict(os.environ, DISPLAY=disp, DBUS_SESSION_BUS_ADDRESS=bus_addr, NO_AT_BRIDGE="1",
                   QAV_HEADLESS="1")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QAV_WORKER_TOKEN", None)
        qav_times, bare_times = [], []
        for r in range(a.rounds):
            data = os.path.join(work, f"data{r}")
            run_dir = os.path.join(work, f"run{r}")
            os.makedirs(run_dir, mode=0o700)
            qenv = dict(env, QAV_DATA_DIR=data, XDG_RUNTIME_DIR=run_dir,
                        XDG_CONFIG_HOME=os.path.join(work, f"cfg{r}"))
            qav_times.append(run_qav(a.qav, qenv, data))
            bare_times.append(run_bare(a.dist, env))
        q = statistics.median([t for t in qav_times if t is not None] or [float("nan")])
        b = statistics.median([t for t in bare_times if t is not None] or [float("nan")])
        print(f"rounds: {a.rounds}")
        print(f"start to ui_mounted  qav {q*1000:8.0f} ms   bare WebKitGTK {b*1000:8.0f} ms   ratio {q/b:.2f}"
              f"   (target <= 1.20)")
        dist_files = [os.path.join(d, f) for d, _, fs in os.walk(a.dist) for f in fs]
        raw = sum(os.path.getsize(f) for f in dist_files)
        pack = os.path.join(os.path.dirname(os.path.abspath(a.qav)), "generated", "frontend.pack")
        packed = os.path.getsize(pack) if os.path.isfile(pack) else float("nan")
        in_program, decoder = symbol_sizes(a.qav)
        print(f"program growth: table {in_program/1024:.1f} KiB (ratio {in_program/packed:.3f} to the packed files,"
              f" target <= 1.05) + table code {decoder/1024:.1f} KiB (fixed; the decoder is the system's libbrotlidec,"
              f" which the web view has loaded already)")
        print(f"total {(in_program + decoder)/1024:.1f} KiB against a limit of {packed*1.05/1024:.1f} KiB:"
              f" ratio {(in_program + decoder)/packed:.3f}")
    finally:
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
