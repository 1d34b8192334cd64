#!/usr/bin/python3
"""A scripted Secret Service (org.freedesktop.secrets) for tests, on the bus in
DBUS_SESSION_BUS_ADDRESS: the part of the protocol that libsecret uses to find,
read and store an item, with "plain" sessions only, and prompts whose answer the
test chooses. Prints "ready" once the name is owned.

--keyring none|locked|unlocked  the default keyring at the start
--prompt accept|dismiss|never   how every prompt is answered
--prompt-delay MS               time from Prompt() to the answer
--silent                        own the name and never answer anything
--log PATH                      one line per call: the method, and for a prompt
                                what it was for and how it ended
"""

import argparse
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
DEFAULT_PATH = SERVICE_PATH + "/collection/login"
ALIAS_PATH = SERVICE_PATH + "/aliases/default"


class SecretError(dbus.DBusException):
    def __init__(self, name, message=""):
        super().__init__(message)
        self._dbus_error_name = name


def no_such_object():
    return SecretError("org.freedesktop.Secret.Error.NoSuchObject", "no such object")


def is_locked():
    return SecretError("org.freedesktop.Secret.Error.IsLocked", "locked")


class State:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.collection = None
        self.prompts = 0
        self.sessions = 0

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")


class Properties(dbus.service.Object):
    interface = None

    def properties(self):
        return {}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.properties(), signature="sv")

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, interface, name, value):
        pass

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def secret_struct(session, value):
    return dbus.Struct(
        (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(value), "text/plain"),
        signature="oayays",
    )


class Item(Properties):
    interface = ITEM_IFACE

    def __init__(self, bus, path, collection, attributes, label, secret):
        super().__init__(bus, path)
        self.path = path
        self.collection = collection
        self.attributes = attributes
        self.label = label
        self.secret = secret

    def properties(self):
        return {
            "Locked": dbus.Boolean(self.collection.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        self.collection.state.note("GetSecret")
        if self.collection.locked:
            raise is_locked()
        return secret_struct(session, self.secret)


class Collection(Properties):
    interface = COLLECTION_IFACE

    def __init__(self, bus, path, state, locked):
        super().__init__(bus, path)
        self.bus = bus
        self.path = path
        self.state = state
        self.locked = locked
        self.items = []

    def properties(self):
        return {
            "Items": dbus.Array([i.path for i in self.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    def create_item(self, properties, secret, replace):
        self.state.note("CreateItem")
        if self.locked:
            raise is_locked()
        attributes = dict(properties.get(ITEM_IFACE + ".Attributes", {}))
        label = str(properties.get(ITEM_IFACE + ".Label", ""))
        value = bytes(secret[2])
        for item in self.items:
            if replace and item.attributes == attributes:
                item.secret = value
                return (dbus.ObjectPath(item.path), dbus.ObjectPath("/"))
        path = "%s/%d" % (self.path, len(self.items) + 1)
        self.items.append(Item(self.bus, path, self, attributes, label, value))
        return (dbus.ObjectPath(path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        return self.create_item(properties, secret, replace)


class Alias(dbus.service.Object):
    """The "default" alias path, which libsecret stores through."""

    def __init__(self, bus, state):
        super().__init__(bus, ALIAS_PATH)
        self.state = state

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if not self.state.collection:
            self.state.note("CreateItem")
            raise no_such_object()
        return self.state.collection.create_item(properties, secret, replace)

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if not self.state.collection:
            raise no_such_object()
        return self.state.collection.GetAll(interface)


class Prompt(dbus.service.Object):
    """As gnome-keyring's: the result has the same type whether accepted or
    dismissed, and a completed prompt is gone from the bus."""

    def __init__(self, bus, state, purpose, on_accept, on_dismiss):
        state.prompts += 1
        self.path = "%s/prompt/%d" % (SERVICE_PATH, state.prompts)
        super().__init__(bus, self.path)
        self.state = state
        self.purpose = purpose
        self.on_accept = on_accept
        self.on_dismiss = on_dismiss
        self.done = False

    @dbus.service.method(PROMPT_IFACE, in_signature="s")
    def Prompt(self, window_id):
        if self.done:
            raise SecretError("org.freedesktop.DBus.Error.UnknownMethod", "no such prompt")
        self.state.note("Prompt " + self.purpose)
        if self.state.args.prompt == "never":
            return
        GLib.timeout_add(self.state.args.prompt_delay, self.answer)

    @dbus.service.method(PROMPT_IFACE)
    def Dismiss(self):
        if self.done:
            raise SecretError("org.freedesktop.DBus.Error.UnknownMethod", "no such prompt")
        self.state.note("Dismiss " + self.purpose)
        self.finish(True, self.on_dismiss())

    def answer(self):
        if self.done:
            return False
        if self.state.args.prompt == "accept":
            self.finish(False, self.on_accept())
        else:
            self.finish(True, self.on_dismiss())
        return False

    def finish(self, dismissed, result):
        self.done = True
        self.state.note("Completed %s %s" % (self.purpose, "dismissed" if dismissed else "accepted"))
        self.Completed(dismissed, result)

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Service(Properties):
    interface = SERVICE_IFACE

    def __init__(self, bus, state):
        super().__init__(bus, SERVICE_PATH)
        self.bus = bus
        self.state = state
        self.alias = Alias(bus, state)
        if state.args.keyring != "none":
            state.collection = Collection(bus, DEFAULT_PATH, state, state.args.keyring == "locked")

    def properties(self):
        paths = [self.state.collection.path] if self.state.collection else []
        return {"Collections": dbus.Array(paths, signature="o")}

    def items(self):
        return self.state.collection.items if self.state.collection else []

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        self.state.note("OpenSession " + algorithm)
        if algorithm != "plain":
            raise SecretError("org.freedesktop.DBus.Error.NotSupported", "plain only")
        self.state.sessions += 1
        return (
            dbus.String("", variant_level=1),
            dbus.ObjectPath("%s/session/%d" % (SERVICE_PATH, self.state.sessions)),
        )

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        self.state.note("SearchItems")
        wanted = dict(attributes)
        found = [i for i in self.items() if all(i.attributes.get(k) == v for k, v in wanted.items())]
        unlocked = [i.path for i in found if not i.collection.locked]
        locked = [i.path for i in found if i.collection.locked]
        return (dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o"))

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        self.state.note("Unlock")
        collection = self.state.collection
        if not collection or not collection.locked:
            return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

        def unlock():
            collection.locked = False
            return dbus.Array(objects, signature="o", variant_level=1)

        prompt = Prompt(self.bus, self.state, "unlock", unlock,
                        lambda: dbus.Array([], signature="o", variant_level=1))
        return (dbus.Array([], signature="o"), dbus.ObjectPath(prompt.path))

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        self.state.note("Lock")
        if self.state.collection:
            self.state.collection.locked = True
        return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        self.state.note("GetSecrets")
        answer = {}
        for item in self.items():
            if item.path in items and not item.collection.locked:
                answer[dbus.ObjectPath(item.path)] = secret_struct(session, item.secret)
        return dbus.Dictionary(answer, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        self.state.note("ReadAlias")
        if name == "default" and self.state.collection:
            return dbus.ObjectPath(self.state.collection.path)
        return dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="so")
    def SetAlias(self, name, collection):
        pass

    @dbus.service.method(SERVICE_IFACE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        self.state.note("CreateCollection")

        def create():
            if not self.state.collection:
                self.state.collection = Collection(self.bus, DEFAULT_PATH, self.state, False)
            return dbus.ObjectPath(self.state.collection.path, variant_level=1)

        prompt = Prompt(self.bus, self.state, "create", create,
                        lambda: dbus.ObjectPath("/", variant_level=1))
        return (dbus.ObjectPath("/"), dbus.ObjectPath(prompt.path))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keyring", choices=["none", "locked", "unlocked"], default="none")
    parser.add_argument("--prompt", choices=["accept", "dismiss", "never"], default="accept")
    parser.add_argument("--prompt-delay", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if args.silent:
        # Owns the name, reads nothing: every call waits for its own time-out.
        bus.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        print("ready", flush=True)
        while True:
            time.sleep(3600)
    state = State(args)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    service = Service(bus, state)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    sys.exit(main())
