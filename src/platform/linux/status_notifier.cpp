// The tray icon as a StatusNotifierItem on the session bus, written over GDBus: the item at
// /StatusNotifierItem (its tooltip and Activate are what an indicator library cannot give us)
// and its menu in the dbusmenu protocol at /MenuBar. The item owns a well-known name of its own
// and registers it with org.kde.StatusNotifierWatcher; without a watcher, or with one that has no
// host to show icons, there is no tray.
//
// Method calls arrive on the main context that was the thread's default when the icon was
// created (the main loop). The tooltip is the only state that changes; it sits behind a mutex,
// so set_tooltip works from any thread (emitting a D-Bus signal is thread-safe in GDBus).
#include <gio/gio.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/tray.hpp"

namespace ovik::platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

std::string take_error(GError*& err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

class StatusNotifierIcon final : public TrayIcon {
 public:
  explicit StatusNotifierIcon(TrayIconSpec spec)
      : spec_(std::move(spec)), tooltip_(spec_.tooltip) {}

  ~StatusNotifierIcon() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (!bus_) return;
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    g_object_unref(bus_);
  }

  std::expected<void, std::string> start() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) return std::unexpected(take_error(err, "no session bus"));

    // The watcher and its host first: without them nobody would ever show the icon.
    GVariant* host = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
    if (!host) {
      g_clear_error(&err);
      return std::unexpected("no StatusNotifier watcher on the session bus");
    }
    GVariant* value = nullptr;
    g_variant_get(host, "(v)", &value);
    const bool has_host =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(host);
    if (!has_host) return std::unexpected("no StatusNotifier host on the session bus");

    if (auto r = export_object(kItemXml, kItemPath, &item_id_); !r) return r;
    if (auto r = export_object(kMenuXml, kMenuPath, &menu_id_); !r) return r;

    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!owned) return std::unexpected(take_error(err, "the bus refused the item's name"));
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    if (reply != 1) return std::unexpected(fmt::format("the bus name {} is taken", name_));

    GVariant* done =
        g_dbus_connection_call_sync(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                    g_variant_new("(s)", name_.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
    if (!done)
      return std::unexpected(take_error(err, "the StatusNotifier watcher refused the item"));
    g_variant_unref(done);

    // A panel that restarts brings a new watcher that knows no items: register with it again, or
    // the icon (the only way back to a window closed to the tray) would be gone for good.
    registered_ = true;
    watch_id_ = g_bus_watch_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                               G_BUS_NAME_WATCHER_FLAGS_NONE, &on_watcher_appeared,
                                               &on_watcher_vanished, this, nullptr);
    return {};
  }

  void set_tooltip(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = text;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                  "NewToolTip", nullptr, nullptr);
  }

 private:
  std::expected<void, std::string> export_object(const char* xml, const char* path, guint* id) {
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &err);
    if (!node) return std::unexpected(take_error(err, "bad interface description"));
    static const GDBusInterfaceVTable vtable{
        &StatusNotifierIcon::on_call, &StatusNotifierIcon::on_get, nullptr, {}};
    *id = g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this, nullptr,
                                            &err);
    g_dbus_node_info_unref(node);
    if (!*id) return std::unexpected(take_error(err, "the object could not be exported"));
    return {};
  }

  // ---- the item ----

  GVariant* item_property(const char* name) {
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec_.id.c_str());
    if (n == "Title") return g_variant_new_string(spec_.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(spec_.icon_name.c_str());
    if (n == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "ToolTip") {
      std::lock_guard lock(mu_);
      return g_variant_new("(s@a(iiay)ss)", spec_.icon_name.c_str(),
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip_.c_str(), "");
    }
    return nullptr;
  }

  // ---- the menu: id 0 is the root, items are 1..n in order ----

  GVariant* menu_item_properties(int id) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const TrayMenuItem& item = spec_.menu[id - 1];
      if (item.id.empty()) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
      }
    }
    return g_variant_builder_end(&props);
  }

  bool known_menu_id(int id) const { return id >= 0 && id <= static_cast<int>(spec_.menu.size()); }

  GVariant* menu_layout(int id, bool with_children) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && with_children) {
      for (int i = 1; i <= static_cast<int>(spec_.menu.size()); ++i)
        g_variant_builder_add(&children, "v", menu_layout(i, false));
    }
    return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id), &children);
  }

  void menu_event(int id, const char* event) {
    if (std::string_view(event) != "clicked" || id < 1 || !known_menu_id(id)) return;
    const std::string& item = spec_.menu[id - 1].id;
    if (!item.empty() && spec_.on_menu) spec_.on_menu(item);
  }

  void call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string_view m = method;
    if (m == "Activate") {
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (spec_.on_activate) spec_.on_activate();
    } else if (m == "ContextMenu" || m == "SecondaryActivate" || m == "Scroll") {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!known_menu_id(parent))
        return g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                          "unknown item");
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@(ia{sv}av))", revision_, menu_layout(parent, depth != 0)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      bool all = g_variant_iter_n_children(ids) == 0;
      if (all) {
        for (int i = 0; i <= static_cast<int>(spec_.menu.size()); ++i)
          g_variant_builder_add(&out, "(i@a{sv})", i, menu_item_properties(i));
      }
      while (!all && g_variant_iter_next(ids, "i", &id))
        if (known_menu_id(id))
          g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id));
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = known_menu_id(id) ? menu_item_properties(id) : nullptr;
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!value)
        return g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                          "unknown property");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      std::string ev = event;
      g_dbus_method_invocation_return_value(inv, nullptr);
      menu_event(id, ev.c_str());
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::vector<std::pair<int, std::string>> todo;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (known_menu_id(id))
          todo.emplace_back(id, event);
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (auto& [i, e] : todo) menu_event(i, e.c_str());
    } else if (m == "AboutToShow") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
  }

  GVariant* get(const gchar* path, const gchar* name) {
    if (std::string_view(path) == kItemPath) return item_property(name);
    std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // The watcher's callbacks come on the main loop. The first one reports the watcher we have just
  // registered with, so only an appearance after a vanishing registers again.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StatusNotifierIcon*>(self)->registered_ = false;
  }
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* icon = static_cast<StatusNotifierIcon*>(self);
    if (icon->registered_) return;
    icon->registered_ = true;
    // A refusal leaves no tray until the next watcher; nothing else to do about it here.
    g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", icon->name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    static_cast<StatusNotifierIcon*>(self)->call(method, params, inv);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar* name, GError** error, gpointer self) {
    GVariant* v = static_cast<StatusNotifierIcon*>(self)->get(path, name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }

  TrayIconSpec spec_;
  GDBusConnection* bus_ = nullptr;
  guint item_id_ = 0, menu_id_ = 0, watch_id_ = 0;
  bool registered_ = false;  // with the watcher that owns the name now (main loop only)
  guint32 revision_ = 1;
  std::string name_;
  std::mutex mu_;
  std::string tooltip_;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconSpec spec) {
  auto icon = std::make_unique<StatusNotifierIcon>(std::move(spec));
  if (auto started = icon->start(); !started) return std::unexpected(started.error());
  return icon;
}

}  // namespace ovik::platform
