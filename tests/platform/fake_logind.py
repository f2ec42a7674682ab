#!/usr/bin/env python3
"""A stand-in for systemd-logind's Manager on whatever bus DBUS_SESSION_BUS_ADDRESS names.

Each call of Suspend, Hibernate, ScheduleShutdown or SetWallMessage is appended to the log
file (argv[1]) as one JSON line before the call is answered, so a caller that got its reply
can read the record at once. Prints "ready" once the name is owned.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/login1")
        self.log = log

    def record(self, method, *args):
        with open(self.log, "a") as f:
            f.write(json.dumps({"method": method, "args": list(args)}) + "\n")

    @dbus.service.method(IFACE, in_signature="b")
    def Suspend(self, interactive):
        self.record("Suspend", bool(interactive))

    @dbus.service.method(IFACE, in_signature="b")
    def Hibernate(self, interactive):
        self.record("Hibernate", bool(interactive))

    @dbus.service.method(IFACE, in_signature="st")
    def ScheduleShutdown(self, kind, usec):
        self.record("ScheduleShutdown", str(kind), int(usec))

    @dbus.service.method(IFACE, in_signature="sb")
    def SetWallMessage(self, message, enable):
        self.record("SetWallMessage", str(message), bool(enable))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    Manager(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
