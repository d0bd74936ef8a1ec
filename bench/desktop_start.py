#!/usr/bin/python3
"""Desktop start and idle memory: QAV's desktop mode beside a bare WebKitGTK window.

The bare window (python3-gi, WebKitGTK 4.1) shows a static page (--peer static, the default: a
heading and a few paragraphs) or the same built front end as QAV (--peer frontend, served from
the folder --dist), from a "qav://" scheme in a window "QAV" of 1120 x 740, each on a private
Xvfb of its own, with a session bus; this script starts and ends them by pid. Each round starts both programs, one
at a time (which goes first alternates; the second starts 3 s after the first's paint), and
measures, for each:
  - mapped: from spawning the process to its window being mapped (viewable);
  - first paint: from spawning the process to the first grab of the window that shows a drawn
    page (more than a few colours: text, a rail), not a blank or single-colour window;
  - memory: --idle seconds after the second paint, read for both at the same moment, the PSS (and
    RSS) of the process and all its descendants (QAV's worker, the web view's web and network
    processes). Read together, both share the machine's libraries with the same processes.
Prints the medians and the median of the rounds' ratios QAV / bare (targets: first paint at most
1.2, PSS at most 1.0); --detail adds each round's figures and the PSS of each kind of process.

  /usr/bin/python3 bench/desktop_start.py [--rounds N] [--idle S] [--peer static|frontend] [--detail]
                                         [--qav build/qav] [--dist build/frontend/dist]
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
TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2",
         ".woff": "font/woff", ".ttf": "font/ttf", ".svg": "image/svg+xml", ".json": "application/json"}
STATIC = b"""<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>QAV</title><style>
body { margin: 0; font: 14px sans-serif; color: #222; background: #f6f6f6; }
header { height: 28px; background: #e4e4e4; } main { padding: 16px 64px; }
</style></head><body><header></header><main><h1>A static page</h1>
<p>Nothing but markup and one style sheet: what a bare web view costs to show a page.</p>
<p>The quick brown fox jumps over the lazy dog. 0123456789</p></main></body></html>"""
def serve(req):
    if root == "-":
        page, kind = STATIC, "text/html"
    else:
        full = os.path.join(root, req.get_path().lstrip("/") or "index.html")
        if not os.path.isfile(full):
            full = os.path.join(root, "index.html")
        page = open(full, "rb").read()
        kind = TYPES.get(os.path.splitext(full)[1], "application/octet-stream")
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(page))
    req.finish(stream, len(page), kind)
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
    """The viewable window named "QAV" (at least 900 px wide), or None."""
    def walk(w):
        try:
            children = w.query_tree().children
        except Exception:
            return None
        for c in children:
            try:
                if c.get_wm_name() == "QAV" and c.get_attributes().map_state == X.IsViewable:
                    g = c.get_geometry()
                    if g.width >= 900:
                        return c
            except Exception:
                pass
            found = walk(c)
            if found is not None:
                return found
        return None
    return walk(d.screen().root)


PAINT_COLOURS = 8  # a blank window has one colour; text or icons on it bring dozens


def painted(win):
    """Whether the window shows a drawn page: every 8th row grabbed, its distinct pixel values counted."""
    try:
        g = win.get_geometry()
        seen = set()
        for y in range(0, g.height, 8):
            img = win.get_image(0, y, g.width, 1, X.ZPixmap, 0xFFFFFFFF)
            data = img.data if isinstance(img.data, bytes) else bytes(img.data)
            seen.update(memoryview(data).cast("I"))
            if len(seen) > PAINT_COLOURS:
                return True
        return False
    except Exception:
        return False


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


def process_name(pid, root):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        name = os.path.basename(argv[0].decode(errors="replace"))
        if name.startswith("python"):
            return "python (bare window)"
        if name == "qav":
            return "qav" if pid == root else "qav (child)"
        return name
    except OSError:
        return "?"


def memory_kib(pid):
    """PSS and RSS in KiB of the process and its descendants, and the PSS by kind of process."""
    pss = rss = 0
    kinds = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        kib = int(line.split()[1])
                        pss += kib
                        name = process_name(p, pid)
                        kinds[name] = kinds.get(name, 0) + kib
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss, kinds


def start(argv, env, disp):
    """Starts a program; waits for its window to be mapped and painted. (process, mapped s, painted s)"""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    mapped = paint = None
    win = None
    while time.monotonic() - t0 < 60 and paint is None:
        if win is None:
            win = mapped_qav_window(disp)
            if win is None:
                time.sleep(0.005)
                continue
            mapped = time.monotonic() - t0
        if painted(win):
            paint = time.monotonic() - t0
        else:
            time.sleep(0.005)
    return p, mapped, paint


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


SETTLE_S = 3.0  # after the first program's paint, before the second starts: its after-paint work is done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--qav", default=os.path.join(ROOT, "build", "qav"))
    ap.add_argument("--dist", default=os.path.join(ROOT, "build", "frontend", "dist"))
    ap.add_argument("--peer", choices=("static", "frontend"), default="static")
    ap.add_argument("--detail", action="store_true")
    a = ap.parse_args()
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: bash scripts/install-deps.sh")

    if a.peer == "frontend" and not os.path.isfile(os.path.join(a.dist, "index.html")):
        sys.exit(f"{a.dist} holds no built front end: bash scripts/build.sh")
    page = a.dist if a.peer == "frontend" else "-"
    work = tempfile.mkdtemp(prefix="qav-bench-desktop-")
    # One display each, so that neither window lies over the other.
    servers = {"qav": start_xvfb(), "bare": start_xvfb()}
    bus, bus_addr = start_bus()
    try:
        displays = {name: display.Display(d) for name, (_, d) in servers.items()}
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_addr, NO_AT_BRIDGE="1", QAV_HEADLESS="1")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QAV_WORKER_TOKEN", None)
        results = {"qav": [], "bare": []}
        for r in range(a.rounds):
            data = os.path.join(work, f"data{r}")
            run_dir = os.path.join(work, f"run{r}")
            os.makedirs(run_dir, mode=0o700)
            argv = {"qav": [a.qav], "bare": ["/usr/bin/python3", "-c", BARE, page]}
            envs = {"qav": dict(env, DISPLAY=servers["qav"][1], QAV_DATA_DIR=data, XDG_RUNTIME_DIR=run_dir,
                                XDG_CONFIG_HOME=os.path.join(work, f"cfg{r}")),
                    "bare": dict(env, DISPLAY=servers["bare"][1])}
            # The starts are timed one at a time, who goes first alternating, so that a drift of the
            # machine's load favours neither; the memory of both is read at the same moment, after
            # the idle time, so that both share the machine's libraries with the same processes.
            procs = {}
            for i, name in enumerate(("qav", "bare") if r % 2 == 0 else ("bare", "qav")):
                if i:
                    time.sleep(SETTLE_S)
                procs[name] = start(argv[name], envs[name], displays[name])
            time.sleep(a.idle)
            memory = {name: memory_kib(p.pid) for name, (p, _, _) in procs.items()}
            for p, _, _ in procs.values():
                stop(p)
            time.sleep(0.5)  # the web processes follow their parent
            for name, (p, mapped, paint) in procs.items():
                pss, rss, kinds = memory[name]
                results[name].append({"mapped": mapped, "paint": paint, "pss": pss, "rss": rss, "kinds": kinds})
            if a.detail:
                ms = lambda v: f"{v*1000:.0f}" if v is not None else "-"
                for name in ("qav", "bare"):
                    x = results[name][-1]
                    print(f"round {r + 1} {name:4}: mapped {ms(x['mapped'])} ms, first paint {ms(x['paint'])} ms,"
                          f" PSS {x['pss']/1024:.1f} MiB (" +
                          ", ".join(f"{k} {v/1024:.1f}" for k, v in sorted(x["kinds"].items())) + ")", flush=True)

        def med(name, key):
            vals = [x[key] for x in results[name] if x[key] is not None]
            return statistics.median(vals) if vals else float("nan")

        def ratio(key):
            # The median of the rounds' own ratios: each round's pair ran under the same load.
            pairs = [q[key] / b[key] for q, b in zip(results["qav"], results["bare"]) if q[key] and b[key]]
            return statistics.median(pairs) if pairs else float("nan")

        peer = "bare WebKitGTK" + (" (static page)" if a.peer == "static" else " (same front end)")
        print(f"rounds: {a.rounds}, idle: {a.idle:g} s, load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for key, label, target in (("mapped", "start to window mapped", None), ("paint", "start to first paint  ", 1.2)):
            q, b = med("qav", key), med("bare", key)
            print(f"{label}  qav {q*1000:8.0f} ms   {peer} {b*1000:8.0f} ms   ratio {ratio(key):.2f}"
                  + (f" (target <= {target})" if target else ""))
        for key, label, target in (("pss", "PSS", 1.0), ("rss", "RSS", None)):
            q, b = med("qav", key), med("bare", key)
            print(f"memory after idle ({label}) qav {q/1024:8.1f} MiB  {peer} {b/1024:8.1f} MiB  ratio {ratio(key):.2f}"
                  + (f" (target <= {target})" if target else ""))
        if a.detail:
            for name in ("qav", "bare"):
                kinds = {}
                for x in results[name]:
                    for k, v in x["kinds"].items():
                        kinds.setdefault(k, []).append(v)
                print(f"PSS by process, {name}: " +
                      ", ".join(f"{k} {statistics.median(v)/1024:.1f} MiB" for k, v in sorted(kinds.items())))
    finally:
        bus.terminate()
        bus.wait()
        for server, _ in servers.values():
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
