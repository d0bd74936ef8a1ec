# A drag source for the desktop suite: one small window per file given, side by side from the
# position given, each offering its file's URI to a drag started on it (as a file manager does).
# Prints {"ready": true, "windows": [[x, y, w, h], ...]} once they are shown, then one line per
# finished drag of source n ({"drag": n, "ends": how many so far, "failed": whether this one
# found no taker}). Runs until killed.
#   drag_source.py X Y FILE...
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

SIZE = 120
x0, y0, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
boxes = []


def source(n, path):
    win = Gtk.Window(title=f"drag-source-{n}")
    win.set_decorated(False)
    win.set_default_size(SIZE, SIZE)
    win.move(x0 + n * (SIZE + 20), y0)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=path.rsplit("/", 1)[-1]))
    win.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    state = {"ends": 0, "failed": False}

    def failed(*_):
        state["failed"] = True
        return False

    def ended(*_):
        state["ends"] += 1
        print(json.dumps({"drag": n, "ends": state["ends"], "failed": state["failed"]}), flush=True)
        state["failed"] = False

    box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris([GLib.filename_to_uri(path)]))
    box.connect("drag-failed", failed)
    box.connect("drag-end", ended)
    win.show_all()
    boxes.append(win)


for i, f in enumerate(files):
    source(i, f)


def announce():
    out = []
    for win in boxes:
        x, y = win.get_window().get_origin()[1:]
        w, h = win.get_size()
        out.append([x, y, w, h])
    print(json.dumps({"ready": True, "windows": out}), flush=True)
    return False


GLib.timeout_add(300, announce)
Gtk.main()
