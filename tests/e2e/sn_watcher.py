"""A StatusNotifierWatcher with a host, for tests on a private session bus (dbus-run-session):
it owns org.kde.StatusNotifierWatcher, records the items that register and lets the test look
at an item and press it as a tray host would (properties, the dbusmenu layout, Event, Activate).
"""

import threading

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


class Watcher:
    def __init__(self):
        self.items = []  # bus names of the registered items
        self.tooltip_signals = 0
        self.lock = threading.Lock()
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        if not ready.wait(10):
            raise RuntimeError("the test watcher did not start")

    def _run(self, ready):
        self.ctx.push_thread_default()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        self.bus.signal_subscribe(None, "org.kde.StatusNotifierItem", "NewToolTip", None, None,
                                  Gio.DBusSignalFlags.NONE, self._on_tooltip)
        ready.set()
        self.loop.run()

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.lock:
                self.items.append(params.unpack()[0])
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, name):
        with self.lock:
            items = list(self.items)
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    def _on_tooltip(self, *args):
        with self.lock:
            self.tooltip_signals += 1

    def item(self):
        with self.lock:
            return self.items[-1] if self.items else None

    def stop(self):
        self.loop.quit()

    def restart(self):
        """Gives up the watcher's name and takes it again with no items, as a restarted panel does."""
        def name_call(method, args):
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               method, GLib.Variant(*args), GLib.VariantType("(u)"),
                               Gio.DBusCallFlags.NONE, 5000, None)
        name_call("ReleaseName", ("(s)", ("org.kde.StatusNotifierWatcher",)))
        with self.lock:
            self.items.clear()
        name_call("RequestName", ("(su)", ("org.kde.StatusNotifierWatcher", 4)))

    # -------------------------------------------------------- the item, as a host sees it

    def _sync(self, path, iface, method, args, reply):
        return self.bus.call_sync(self.item(), path, iface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def prop(self, name):
        got = self._sync("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
        return got.unpack()[0]

    def tooltip(self):
        return self.prop("ToolTip")[2]

    def menu(self):
        """[(id, label or None for a separator)] of the top level of the item's menu."""
        path = self.prop("Menu")
        _, layout = self._sync(path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        return [(c[0], None if c[1].get("type") == "separator" else c[1].get("label"))
                for c in layout[2]]

    def click_menu(self, label):
        ids = [i for i, text in self.menu() if text == label]
        if not ids:
            raise RuntimeError(f"no menu item {label!r}")
        self._sync(self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)), None)

    def activate(self):
        self._sync("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   GLib.Variant("(ii)", (0, 0)), None)
