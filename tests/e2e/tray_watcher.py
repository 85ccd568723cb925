#!/usr/bin/python3
"""A status-bar host for one run of velmora-desktop: a small org.kde.StatusNotifierWatcher.

Owns the watcher name on the bus given by --address, takes the indicator's registration and, when
told on standard input, activates a menu item by its label over com.canonical.dbusmenu, as a panel
does when the user clicks it. Lines on standard output:

    ready                      the watcher name is owned
    registered <sender> <path> an indicator registered
    activated <id>             the item was clicked (after a line "activate <label>[|<label>...]")
    error <text>               the activation failed

Needs PyGObject (Debian: python3-gi); run it with the system's interpreter.
"""

import argparse
import sys

from gi.repository import Gio, GLib

from desktop_e2e import scaled

# The bound of one call to the indicator (it only guards against a hang), in milliseconds.
CALL_LIMIT_MS = int(scaled(5) * 1000)

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


def say(text):
    print(text, flush=True)


class Watcher:
    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.items = []
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self.on_call, self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: say("ready"),
                                       lambda *_: say("error the watcher name is taken"))

    def on_call(self, _bus, sender, _path, _interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            self.items.append((sender, service))
            say(f"registered {sender} {service}")
        invocation.return_value(None)

    def on_get(self, _bus, _sender, _path, _interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("as", [sender + service for sender, service in self.items])

    def call(self, destination, path, interface, method, parameters, reply_type):
        return self.bus.call_sync(destination, path, interface, method, parameters,
                                  GLib.VariantType.new(reply_type), Gio.DBusCallFlags.NONE, CALL_LIMIT_MS,
                                  None)

    def activate(self, labels):
        if not self.items:
            return "error no indicator has registered"
        sender, service = self.items[-1]
        item_path = service if service.startswith("/") else "/StatusNotifierItem"
        menu_path = self.call(sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                              "(v)").unpack()[0]
        layout = self.call(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, ["label"])), "(u(ia{sv}av))").unpack()
        for child in layout[1][2]:
            item_id, props, _children = child
            if props.get("label") in labels:
                self.call(sender, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)),
                          "()")
                return f"activated {item_id}"
        return "error no menu item is labelled " + " or ".join(labels)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True)
    args = parser.parse_args()
    loop = GLib.MainLoop()
    watcher = Watcher(args.address)

    def on_input(channel, condition):
        line = channel.readline() if condition & GLib.IO_IN else ""
        if not line:
            loop.quit()
            return False
        command, _, rest = line.strip().partition(" ")
        if command == "activate":
            try:
                say(watcher.activate(rest.split("|")))
            except GLib.Error as error:
                say(f"error {error.message}")
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
