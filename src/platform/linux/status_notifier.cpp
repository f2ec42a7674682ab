// The tray icon as a StatusNotifierItem on the session bus, written over GDBus: the item at
// /StatusNotifierItem (its tooltip and Activate are what an indicator library cannot give us)
// and its menu in the dbusmenu protocol at /MenuBar. The item owns a well-known name of its own
// and registers it with org.kde.StatusNotifierWatcher each time a watcher appears; it is shown
// while the watcher it registered with says a host is there. A watcher that goes, or a host that
// leaves it, hides the icon until another comes.
//
// Method calls, the watcher's comings and goings and the answers of our own calls arrive on the
// main context that was the thread's default when the icon was created (the main loop); the
// watcher state lives there alone. The tooltip sits behind a mutex, so set_tooltip works from
// any thread (emitting a D-Bus signal is thread-safe in GDBus).
#include <gio/gio.h>
#include <unistd.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/lock_rank.hpp"
#include "platform/tray.hpp"

namespace ovik::platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Also the value of the item's Menu property, which is how a host finds the menu, so the menu has
// to be exported at this very path.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls and property reads against this text before our handlers run. The
// format strings in call and the value types in item_property must therefore agree with the
// signatures here.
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

// Takes the text out of the error, frees it and leaves err null, so the same variable can go into
// the next GLib call, as start does. The fallback serves when no error was set.
std::string take_message(GError*& err, const char* fallback) {
  std::string text = err ? err->message : fallback;
  g_clear_error(&err);
  return text;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNoWatcher = "no StatusNotifier watcher on the session bus";
constexpr const char* kNoHost = "no StatusNotifier host on the session bus";

// The constructor only stores the spec; start does the bus work and may fail at any step. Members
// keep their null or 0 until their step succeeds, so the destructor undoes just what was reached.
// GDBus holds `this` as user data for the exported objects, the signal subscriptions and the name
// watch, so the object must stay at one address from start until it is destroyed.
class StatusNotifierIcon final : public TrayIcon {
 public:
  explicit StatusNotifierIcon(TrayIconSpec spec)
      : spec_(std::move(spec)), tooltip_(spec_.tooltip), cancel_(g_cancellable_new()) {}

  ~StatusNotifierIcon() override {
    // Answers still on their way find the call cancelled and leave this object alone.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    // The watch, the subscriptions and the objects all carry `this`, so they are removed while our
    // reference to the bus still stands.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (!bus_) return;
    for (guint id : host_signals_)
      if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    g_object_unref(bus_);
  }

  // The order matters: both objects are exported and the name is owned before the watcher is
  // looked for, because on_watcher_appeared hands that name to the watcher and a host may read the
  // item straight afterwards.
  std::expected<void, std::string> start() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) return std::unexpected(take_message(err, "no session bus"));

    if (auto r = export_object(kItemXml, kItemPath, &item_id_); !r) return r;
    if (auto r = export_object(kMenuXml, kMenuPath, &menu_id_); !r) return r;

    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!owned) return std::unexpected(take_message(err, "the bus refused the item's name"));
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // Reply 1 means this connection now owns the name. Since queuing is declined, a name held by
    // another connection is answered with 3 instead of a place in the queue, so anything but 1
    // ends the start.
    if (reply != 1) return std::unexpected(fmt::format("the bus name {} is taken", name_));

    // A host that starts or stops behind the same watcher changes whether we are shown.
    const char* host_changes[] = {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"};
    // Both signals lead to the same handler, which ignores which one came and asks the watcher
    // again. One host leaving therefore hides the icon only if the watcher then says that none is
    // left.
    for (size_t i = 0; i < 2; ++i)
      host_signals_[i] = g_dbus_connection_signal_subscribe(
          bus_, kWatcher, kWatcher, host_changes[i], kWatcherPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &StatusNotifierIcon::on_host_changed, this, nullptr);
    // The first call of either handler gives the state at start.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
    return {};
  }

  // Needs the bus that start obtained. The signal carries no text: a host reacts by reading the
  // ToolTip property again, which item_property answers from tooltip_ under the same mutex. The
  // new text must therefore be stored before the signal goes out, and the lock is released by
  // then.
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
    if (!node) return std::unexpected(take_message(err, "bad interface description"));
    // One table serves both objects. call can go by the method name alone because the two
    // interfaces share no method name; a method added to both would need the path as well.
    static const GDBusInterfaceVTable vtable{
        &StatusNotifierIcon::on_call, &StatusNotifierIcon::on_get, nullptr, {}};
    *id = g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this, nullptr,
                                            &err);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go whether or not the export succeeded.
    g_dbus_node_info_unref(node);
    if (!*id) return std::unexpected(take_message(err, "the object could not be exported"));
    return {};
  }

  // ---- the item ----

  GVariant* item_property(const char* name) {
    // Returns a floating value, which GDBus takes over, or null for an unknown name, which on_get
    // turns into a D-Bus error.
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec_.id.c_str());
    if (n == "Title") return g_variant_new_string(spec_.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(spec_.icon_name.c_str());
    // The pixmap list is empty, so a host has only IconName to find the picture by.
    if (n == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "ToolTip") {
      // A host's read may run while another thread is in set_tooltip. g_variant_new copies the
      // strings, so the value no longer depends on tooltip_ once the lock is released. The text
      // fills the tooltip's title and the body stays empty.
      std::lock_guard lock(mu_);
      return g_variant_new("(s@a(iiay)ss)", spec_.icon_name.c_str(),
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip_.c_str(), "");
    }
    return nullptr;
  }

  // ---- the menu: id 0 is the root, items are 1..n in order ----

  GVariant* menu_item_properties(int id) {
    // The id must already be known, since it indexes the menu unchecked: id 1 reads spec_.menu[0].
    // Callers either test it with known_menu_id or count within the menu's size.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const TrayMenuItem& item = spec_.menu[id - 1];
      // An entry without an id is a separator; menu_event relies on the same rule to ignore clicks
      // on one.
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

  // With three items, ids 0 to 3 are known, while -1 and 4 are not.
  bool known_menu_id(int id) const { return id >= 0 && id <= static_cast<int>(spec_.menu.size()); }

  // The menu is one level deep: only the root has children, and they are laid out without any of
  // their own, so the recursion stops after one step. The children builder is consumed by
  // g_variant_new.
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
    // Hosts also send events such as hovering or opening; only a click on a real item counts. The
    // root passes known_menu_id, hence the separate test for ids below 1, without which id 0 would
    // index menu[-1].
    if (std::string_view(event) != "clicked" || id < 1 || !known_menu_id(id)) return;
    const std::string& item = spec_.menu[id - 1].id;
    if (!item.empty() && spec_.on_menu) spec_.on_menu(item);
  }

  // Each branch must answer the invocation exactly once, and the answer gives up our hold on it.
  // Where application code is to run, the answer goes first, so a slow callback doesn't keep the
  // host waiting.
  void call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string_view m = method;
    if (m == "Activate") {
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (spec_.on_activate) spec_.on_activate();
    } else if (m == "ContextMenu" || m == "SecondaryActivate" || m == "Scroll") {
      // Accepted without any action, so a host that sends them gets no error.
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      if (!known_menu_id(parent))
        return g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error",
                                                          "unknown item");
      // Depth 0 asks for the item alone. Any other depth, such as 1 or -1 for unlimited, gives the
      // same result because there is just one level. The list of wanted property names is skipped,
      // and all properties are sent.
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@(ia{sv}av))", revision_, menu_layout(parent, depth != 0)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      // An empty id list asks for every item, the root included. In a non-empty list unknown ids
      // are passed over: with three items, asking for 2 and 99 returns only 2.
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
      // The lookup returns a reference of its own, so the value outlives props, which is sunk and
      // freed on the next line. A property the item lacks, such as the label of a separator, is
      // answered as unknown too.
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
      // The string borrowed from params belongs to the invocation, which may be freed by the
      // answer, so it is copied before answering.
      std::string ev = event;
      g_dbus_method_invocation_return_value(inv, nullptr);
      menu_event(id, ev.c_str());
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Clicks are collected first and run after the answer, with copied event names for the same
      // reason as in Event. With three items, events for 1 and 9 give the answer [9], and then
      // item 1 is handled.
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
      // The menu never changes after construction, so a host has no need to fetch the layout again
      // before showing it.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      // Both lists are empty: no item needs an update, and unknown ids are not reported.
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // GDBus itself refuses methods that the XML doesn't declare, so this catches one that is
      // declared there but has no branch above.
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
  }

  GVariant* get(const gchar* path, const gchar* name) {
    // The path has to decide first, because both interfaces have a Status property with different
    // values: "Active" for the item and "normal" for the menu.
    if (std::string_view(path) == kItemPath) return item_property(name);
    std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // ---- the watcher (main loop only) ----

  // An answer to one of our calls to the watcher, for the watcher that was there when we asked.
  struct Pending {
    // May point to a destroyed icon by the time the answer comes, so it must not be followed until
    // the call is known not to have been cancelled.
    StatusNotifierIcon* self;
    // The value of watcher_ when the call was made.
    unsigned watcher;
  };

  // Finishes a call; none when it was cancelled (the icon is gone), or was meant for a watcher
  // that has gone since (then `self` is not touched either).
  static std::optional<std::expected<GVariant*, std::string>> answer(GObject* bus,
                                                                     GAsyncResult* result,
                                                                     gpointer data) {
    // Frees the Pending on every way out, so callers must copy its self pointer before calling
    // this. A value that is returned belongs to the caller, who has to unref it.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* err = nullptr;
    GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &err);
    // This test must precede the next one, which reads through `self`.
    if (!value && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(err);
      return std::nullopt;
    }
    // If a call was made at count 3 and the watcher restarts, vanishing makes it 4 and appearing
    // makes it 5. The late answer still carries 3 and is dropped, so it can't overwrite what the
    // new watcher said.
    if (pending->watcher != pending->self->watcher_) {
      if (value) g_variant_unref(value);
      g_clear_error(&err);
      return std::nullopt;
    }
    if (!value) return std::unexpected(take_message(err, "no answer"));
    return value;
  }

  void call_watcher(const char* iface, const char* method, GVariant* args, const GVariantType* out,
                    GAsyncReadyCallback done) {
    // Addressed to the unique name, so the call reaches the very watcher that on_watcher_appeared
    // saw and not a successor. The Pending is released in answer, so every `done` callback has to
    // call it.
    g_dbus_connection_call(bus_, owner_.c_str(), kWatcherPath, iface, method, args, out,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_, done,
                           new Pending{this, watcher_});
  }

  void report(bool shown, const std::string& why) {
    // The first report always goes out, even "not shown"; later ones only when the state flips. A
    // move from no watcher to no host is therefore silent, and the earlier reason stands.
    if (reported_ && shown == shown_) return;
    reported_ = true;
    shown_ = shown;
    if (spec_.on_shown) spec_.on_shown(shown, shown ? std::string() : why);
  }

  void ask_for_host() {
    call_watcher("org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                 G_VARIANT_TYPE("(v)"), [](GObject* bus, GAsyncResult* result, gpointer data) {
                   auto* self = static_cast<Pending*>(data)->self;
                   auto got = answer(bus, result, data);
                   if (!got) return;
                   // A watcher that can't answer the question counts as having no host.
                   if (!*got) return self->report(false, kNoHost);
                   GVariant* value = nullptr;
                   g_variant_get(**got, "(v)", &value);
                   // The property arrives in a variant that could hold any type, so the type is
                   // tested before the boolean is read; another type counts as no host.
                   const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                     g_variant_get_boolean(value);
                   g_variant_unref(value);
                   g_variant_unref(**got);
                   self->report(host, kNoHost);
                 });
  }

  // A new watcher (at start, or a panel that restarted) knows no items: register with it, then
  // ask whether it has a host.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierIcon*>(self_ptr);
    // The count and the owner must both be set before call_watcher, which uses them for the call
    // and its Pending.
    ++self->watcher_;
    self->owner_ = owner;
    self->call_watcher(
        kWatcher, "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()), nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* icon = static_cast<Pending*>(data)->self;
          auto got = answer(bus, result, data);
          if (!got) return;
          // After a refusal the host question is not asked, since a host could not learn of the
          // item through this watcher.
          if (!*got)
            return icon->report(false,
                                "the StatusNotifier watcher refused the item: " + got->error());
          g_variant_unref(**got);
          icon->ask_for_host();
        });
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierIcon*>(self_ptr);
    // Moving the count makes answers from the departed watcher void, and the empty owner keeps
    // on_host_changed from asking until another one appears.
    ++self->watcher_;
    self->owner_.clear();
    self->report(false, kNoWatcher);
  }
  static void on_host_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant*, gpointer self_ptr) {
    auto* self = static_cast<StatusNotifierIcon*>(self_ptr);
    // Without an owner there is no bus name to send the question to; on_watcher_appeared will ask
    // once there is.
    if (!self->owner_.empty()) self->ask_for_host();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    static_cast<StatusNotifierIcon*>(self)->call(method, params, inv);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar* name, GError** error, gpointer self) {
    GVariant* v = static_cast<StatusNotifierIcon*>(self)->get(path, name);
    // GDBus expects a null value to come with an error set.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }

  // Must stay declared before tooltip_, which is initialised from spec_.tooltip: members are
  // initialised in the order of declaration.
  TrayIconSpec spec_;
  GDBusConnection* bus_ = nullptr;
  // 0 means not obtained, which the destructor tests for.
  guint item_id_ = 0, menu_id_ = 0, watch_id_ = 0;
  guint host_signals_[2] = {0, 0};
  // Main loop only: the watcher's unique name (empty while there is none), a count that moves
  // with every appearance and vanishing so that late answers are known, and what on_shown heard.
  std::string owner_;
  unsigned watcher_ = 0;
  bool reported_ = false, shown_ = false;
  // Stays at 1 because the menu is fixed. A menu that could change would have to raise it and emit
  // LayoutUpdated for hosts to notice.
  guint32 revision_ = 1;
  std::string name_;
  // Guards tooltip_ only. The texts and the menu in spec_ don't change after construction and are
  // read without it.
  LeafMutex mu_;
  std::string tooltip_;
  GCancellable* cancel_;
};

}  // namespace

// Success means that the item is exported and the watcher is being looked for, not that the icon
// is visible; that is told later through on_shown. On failure the half-started icon is destroyed
// here, which undoes the steps already taken.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) {
  auto icon = std::make_unique<StatusNotifierIcon>(std::move(spec));
  if (auto started = icon->start(); !started) return fail(AppError::other(started.error()));
  return icon;
}

}  // namespace ovik::platform
