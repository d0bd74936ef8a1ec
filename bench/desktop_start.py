#!/usr/bin/python3
"""Desktop start and idle memory: QAV's desktop mode beside a bare WebKitGTK window.

Both show the same front end (QAV's embedded one; the bare window serves the same built files from
the folder, --dist) from a "qav://" scheme in a window "QAV" of 1120 x 740, on a private Xvfb and session bus that this script starts and ends by pid.
For each round it measures, for QAV and then the bare window:
  - start: from spawning the process to its window being mapped (viewable);
  - memory: after 10 s idle, the PSS (and RSS) of the process and all its descendants (the web
    view's web and network processes).
Prints the medians and the ratios QAV / bare (target: at most 1.2 on both).

  /usr/bin/python3 bench/desktop_start.py [--rounds N] [--idle S] [--qav build/qav] [--dist build/frontend/dist]
Needs Xvfb, dbus-daemon, python3-xlib, python3-gi and gir1.2-webkit2-4.1 (scripts/install-deps.sh).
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

from Xlib import X, display

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BARE = r'''
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2, Gio, GLib
import os
root = sys.argv[1]
TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2"}
def serve(req):
    full = os.path.join(root, req.get_path().lstrip("/") or "index.html")
    if not os.path.isfile(full):
        full = os.path.join(root, "index.html")
    page = open(full, "rb").read()
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(page))
    req.finish(stream, len(page), TYPES.get(os.path.splitext(full)[1], "application/octet-stream"))
ctx = WebKit2.WebContext.get_default()
ctx.register_uri_scheme("qav", serve)
ctx.get_security_manager().register_uri_scheme_as_secure("qav")
ctx.get_security_manager().register_uri_scheme_as_cors_enabled("qav")
ctx.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
win = Gtk.Window(title="QAV")
win.set_default_size(1120, 740)
view = WebKit2.WebView.new_with_context(ctx)
win.add(view)
win.connect("destroy", Gtk.main_quit)
view.load_uri("qav://app/")
win.show_all()
Gtk.main()
'''


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        num += chunk
    os.close(r)
    return p, ":" + num.decode().strip()


def start_bus():
    p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p, p.stdout.readline().decode().strip()


def mapped_qav_window(d):
    def walk(w):
        try:
            children = w.query_tree().children
        except Exception:
            return False
        for c in children:
            try:
                if c.get_wm_name() == "QAV" and c.get_attributes().map_state == X.IsViewable:
                    g = c.get_geometry()
                    if g.width >= 900:
                        return True
            except Exception:
                pass
            if walk(c):
                return True
        return False
    return walk(d.screen().root)


def descendants(pid):
    kids = {}
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            with open(f"/proc/{e}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            kids.setdefault(ppid, []).append(int(e))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def memory_kib(pid):
    pss = rss = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss


def run_one(argv, env, disp, idle):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    start = None
    while time.monotonic() - t0 < 60:
        if mapped_qav_window(disp):
            start = time.monotonic() - t0
            break
        time.sleep(0.005)
    time.sleep(idle)
    pss, rss = memory_kib(p.pid)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    time.sleep(0.5)  # the web processes follow their parent
    return start, pss, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--qav", default=os.path.join(ROOT, "build", "qav"))
    ap.add_argument("--dist", default=os.path.join(ROOT, "build", "frontend", "dist"))
    a = ap.parse_args()
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: bash scripts/install-deps.sh")

    if not os.path.isfile(os.path.join(a.dist, "index.html")):
        sys.exit(f"{a.dist} holds no built front end: bash scripts/build.sh")
    page = a.dist
    work = tempfile.mkdtemp(prefix="qav-bench-desktop-")
    xvfb, disp_name = start_xvfb()
    bus, bus_addr = start_bus()
    try:
        disp = display.Display(disp_name)
        env = dict(os.environ, DISPLAY=disp_name, DBUS_SESSION_BUS_ADDRESS=bus_addr, NO_AT_BRIDGE="1",
                   QAV_HEADLESS="1")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QAV_WORKER_TOKEN", None)
        results = {"qav": [], "bare": []}
        for r in range(a.rounds):
            data = os.path.join(work, f"data{r}")
            run_dir = os.path.join(work, f"run{r}")
            os.makedirs(run_dir, mode=0o700)
            qenv = dict(env, QAV_DATA_DIR=data, XDG_RUNTIME_DIR=run_dir,
                        XDG_CONFIG_HOME=os.path.join(work, f"cfg{r}"))
            results["qav"].append(run_one([a.qav], qenv, disp, a.idle))
            results["bare"].append(run_one(["/usr/bin/python3", "-c", BARE, page], env, disp, a.idle))
        def med(name, i):
            vals = [x[i] for x in results[name] if x[i] is not None]
            return statistics.median(vals) if vals else float("nan")
        q_start, b_start = med("qav", 0), med("bare", 0)
        q_pss, b_pss = med("qav", 1), med("bare", 1)
        q_rss, b_rss = med("qav", 2), med("bare", 2)
        print(f"rounds: {a.rounds}, idle: {a.idle:g} s")
        print(f"start to window mapped  qav {q_start*1000:8.0f} ms   bare WebKitGTK {b_start*1000:8.0f} ms"
              f"   ratio {q_start/b_start:.2f}")
        print(f"memory after idle (PSS) qav {q_pss/1024:8.1f} MiB  bare WebKitGTK {b_pss/1024:8.1f} MiB"
              f"  ratio {q_pss/b_pss:.2f}")
        print(f"memory after idle (RSS) qav {q_rss/1024:8.1f} MiB  bare WebKitGTK {b_rss/1024:8.1f} MiB"
              f"  ratio {q_rss/b_rss:.2f}")
    finally:
        bus.terminate()
        xvfb.terminate()
        bus.wait()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
