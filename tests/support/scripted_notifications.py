#!/usr/bin/python3
"""A scripted notification server (org.freedesktop.Notifications) for tests, on
the bus in DBUS_SESSION_BUS_ADDRESS. Prints "ready" once the name is owned.

--log PATH   one JSON object a line per Notify call: every argument it was sent
--invoke     after each Notify has been answered, the operator "chooses" it: the
             signal ActionInvoked for another program's notice ("default"), then
             for this one "other", then "default"
"""

import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log, invoke):
        super().__init__(bus, PATH)
        self.log = log
        self.invoke = invoke
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        record = {
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": sorted(str(k) for k in hints.keys()),
            "desktop_entry": str(hints.get("desktop-entry", "")),
            "expire_timeout": int(expire_timeout),
        }
        if "image-data" in hints:
            w, h, stride, alpha, bits, channels, data = hints["image-data"]
            record["image"] = [int(w), int(h), int(stride), bool(alpha), int(bits),
                               int(channels), len(data)]
        with open(self.log, "a", encoding="utf-8") as out:
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
        if self.invoke:
            # After the answer has gone out, as a server does on a click.
            GLib.idle_add(self.choose, self.last_id)
        return dbus.UInt32(self.last_id)

    def choose(self, notice_id):
        self.ActionInvoked(dbus.UInt32(notice_id + 1000), "default")
        self.ActionInvoked(dbus.UInt32(notice_id), "other")
        self.ActionInvoked(dbus.UInt32(notice_id), "default")
        return False

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notice_id, action_key):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("scripted", "vexmira tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--invoke", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Notifications(bus, args.log, args.invoke)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    sys.exit(main())
