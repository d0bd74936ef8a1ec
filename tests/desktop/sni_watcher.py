#!/usr/bin/env python3
"""A StatusNotifierWatcher (and host) on the session bus for the desktop shell's tests.

Waits for one item to register, prints what it exposes as JSON lines on standard output and
then drives it:
  {"event": "item", "id": ..., "title": ..., "menu": ...}   the item's properties
  {"event": "layout", "items": [{"id", "label", "enabled", "type"}, ...]}
  {"event": "title", "title": ..., "ms": ...}             once the title equals --want-title
  {"event": "secondary"}                                  after SecondaryActivate (--secondary)
  {"event": "clicked", "label": ...}                      once the menu item's "clicked" event is sent
Options: --want-title TEXT, --secondary, --click LABEL, --click-after FILE (waits for FILE first),
--timeout SECONDS (the whole run; every wait inside it is for a state, so the suite's own limits
decide).
An item registered again (the indicator does so each time its menu is replaced) is taken once.
"""
import argparse
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


def say(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            bus_name, path = sender, service
        else:
            bus_name, path = service, "/StatusNotifierItem"
        if f"{bus_name}{path}" in self.items:
            return
        self.items.append(f"{bus_name}{path}")
        self.StatusNotifierItemRegistered(f"{bus_name}{path}")
        GLib.idle_add(self.on_item, bus_name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--want-title", default="")
    ap.add_argument("--secondary", action="store_true")
    ap.add_argument("--click", default="")
    ap.add_argument("--click-after", default="")
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    start = time.monotonic()
    deadline = start + args.timeout
    state = {"done": False}

    def finish():
        state["done"] = True
        loop.quit()

    def drive(bus_name, path):
        try:
            item = bus.get_object(bus_name, path)
            props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
            get = lambda name: props.Get(ITEM_IFACE, name)
            menu_path = str(get("Menu"))
            say({"event": "item", "id": str(get("Id")), "title": str(get("Title")), "menu": menu_path})
            menu = dbus.Interface(bus.get_object(bus_name, menu_path), MENU_IFACE)
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            entries = []
            for child in layout[2]:
                cid, cprops, _ = child
                entries.append({
                    "id": int(cid),
                    "label": str(cprops.get("label", "")),
                    "enabled": bool(cprops.get("enabled", True)),
                    "type": str(cprops.get("type", "standard")),
                    "visible": bool(cprops.get("visible", True)),
                })
            say({"event": "layout", "items": entries})
            if args.want_title:
                title = str(get("Title"))
                while title != args.want_title and time.monotonic() < deadline:
                    time.sleep(0.2)
                    title = str(get("Title"))
                say({"event": "title", "title": title, "ms": int((time.monotonic() - start) * 1000)})
            if args.secondary:
                dbus.Interface(item, ITEM_IFACE).SecondaryActivate(0, 0)
                say({"event": "secondary"})
            if args.click:
                if args.click_after:
                    while not os.path.exists(args.click_after) and time.monotonic() < deadline:
                        time.sleep(0.1)
                # The menu is rebuilt at the first refresh: its ids are read again.
                _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
                entries = [{"id": int(c[0]), "label": str(c[1].get("label", ""))} for c in layout[2]]
                target = [e for e in entries if e["label"] == args.click]
                if target:
                    # No answer is awaited: an item that quits on this click may leave the bus first.
                    menu.Event(target[0]["id"], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                               ignore_reply=True)
                    bus.flush()
                    say({"event": "clicked", "label": args.click})
        except dbus.DBusException as e:
            say({"event": "error", "error": str(e)})
        finish()
        return False

    bus.request_name(WATCHER)
    Watcher(bus, drive)
    say({"event": "ready"})
    GLib.timeout_add(int(args.timeout * 1000), finish)
    loop.run()


if __name__ == "__main__":
    main()
