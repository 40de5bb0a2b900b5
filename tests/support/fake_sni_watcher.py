#!/usr/bin/python3
# A notification-area host on the session bus: owns org.kde.StatusNotifierWatcher, takes the item's
# registration and answers commands on stdin with one JSON line each on stdout:
#   state             -> {"tooltip": ..., "items": [[id, label, type], ...]} (waits for the registration)
#   activate          -> the item's Activate (its left click)
#   event <label>     -> a dbusmenu "clicked" Event on the entry with that label
#   tooltip <text>    -> the state once the tooltip reads <text> (polled within 60 s)
import json
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
registered = threading.Event()
item = {}


class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        item["service"] = service if service.startswith(":") or "." in service else sender
        item["path"] = service if service.startswith("/") else "/StatusNotifierItem"
        if service.startswith("/"):
            item["service"] = sender
        registered.set()


name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")


def snapshot():
    obj = bus.get_object(item["service"], item["path"])
    props = dbus.Interface(obj, "org.freedesktop.DBus.Properties")
    tooltip = props.Get("org.kde.StatusNotifierItem", "ToolTip")
    menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
    menu = dbus.Interface(bus.get_object(item["service"], menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    items = []
    for child in layout[2]:
        cid, cprops, _ = child
        items.append([int(cid), str(cprops.get("label", "")), str(cprops.get("type", "standard"))])
    return {"tooltip": str(tooltip[2]), "items": items}, menu, obj


def handle(line):
    words = line.strip().split(" ", 1)
    if not registered.is_set():
        return {"error": "no item registered"}
    state, menu, obj = snapshot()
    if words[0] == "state":
        return state
    if words[0] == "activate":
        dbus.Interface(obj, "org.kde.StatusNotifierItem").Activate(0, 0)
        return {"ok": True}
    if words[0] == "event":
        for cid, label, _ in state["items"]:
            if label == words[1]:
                menu.Event(cid, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
                return {"ok": True}
        return {"error": "no entry " + words[1]}
    return {"error": "unknown command"}


def read_commands():
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        words = line.strip().split(" ", 1)
        if words[0] in ("state", "tooltip"):
            registered.wait(120)
        if words[0] == "tooltip":
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                state = call_on_loop("state")
                if state.get("tooltip") == words[1]:
                    break
                time.sleep(0.05)  # no signal is watched here: polled, within the deadline
            print(json.dumps(state, ensure_ascii=False), flush=True)
            continue
        print(json.dumps(call_on_loop(line), ensure_ascii=False), flush=True)
    loop.quit()


def call_on_loop(line):
    result = {}
    done = threading.Event()

    def run():
        try:
            result.update(handle(line))
        except dbus.DBusException as e:
            result["error"] = str(e)
        done.set()
        return False

    GLib.idle_add(run)
    done.wait(120)
    return result


loop = GLib.MainLoop()
threading.Thread(target=read_commands, daemon=True).start()
loop.run()
