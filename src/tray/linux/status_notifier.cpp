/*
 * Puts the program's icon and menu in a desktop's tray by exporting two D-Bus objects, one for
 * StatusNotifierItem and one for dbusmenu, and registering with the StatusNotifierWatcher. Bus
 * work runs on a GLib loop thread the item owns: starting publishes there and hands back the
 * result, and updates are queued there. Title and labels are not stored in the item; requests for
 * them read a shared cell, so a change needs only a signal telling hosts to ask again. Clicks and
 * the loss of the watcher or bus leave through the event callbacks.
 */
#include "tray/linux/status_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

#include "app/glib_support.h"
#include "app/log.h"
#include "app/paths.h"

namespace kestrune::tray {

namespace {

// This name and the menu's must equal the interface names in kIntrospection, because publish()
// looks the interfaces up there by these strings.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr guint32 kMenuVersion = 3;

// GDBus answers introspection from this text and checks the argument types of incoming calls
// against it before a handler runs. A property added here also needs a branch in item_property()
// or on_menu_property() that returns a value of the declared type.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The menu's numeric ids: 0 is the root, the items follow in display order.
std::optional<std::size_t> item_index(gint32 id) {
  // The test for values below 1 comes first, so a negative id never reaches the cast, where it
  // would turn into a huge unsigned number. Id 3 gives index 2; the root, 0, gives nothing.
  if (id < 1 || static_cast<std::size_t>(id) > kTrayMenu.size()) return std::nullopt;
  return static_cast<std::size_t>(id - 1);
}

// Tells whether a host asked for the property. A null or empty list of names asks for all of them,
// which is how GetProperty obtains the full set.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const gchar* n = nullptr;
  g_variant_iter_init(&iter, names);
  // "&s" borrows each string from the array, so nothing is freed here, also not on the early
  // return.
  while (g_variant_iter_next(&iter, "&s", &n)) {
    if (std::string_view(n) == name) return true;
  }
  return false;
}

// One tray item with its bus connection, both exported objects and the thread that serves them.
// GDBus holds a plain `this` as callback data, so teardown() has to remove every registration
// before the object goes away.
class StatusNotifierItem final : public TrayService {
 public:
  StatusNotifierItem(std::shared_ptr<TrayTitleCell> cell, TrayPixmap icon, TrayEvents events,
                     StatusNotifierOptions options)
      : cell_(std::move(cell)),
        icon_(std::move(icon)),
        events_(std::move(events)),
        options_(std::move(options)) {}

  ~StatusNotifierItem() override {
    // The bus members belong to the loop thread, so they are released there, and only then is the
    // loop stopped. In the other order nothing would be left to run the teardown.
    run_on_loop([this] { teardown(); });
    loop_.stop();
  }

  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Publishes the item and reports the outcome. The lambda writes to a local by reference, so this
  // relies on run_on_loop() returning only after the lambda has finished. A failed publish is
  // undone at once, whatever step it reached.
  std::expected<void, std::string> start() {
    std::expected<void, std::string> result;
    run_on_loop([this, &result] {
      result = publish();
      if (!result) teardown();
    });
    return result;
  }

  void update() override {
    // Returns at once; the item re-reads title and menu on its own thread. A
    // source still queued when the item goes away is dropped unrun with the
    // context, so `this` outlives every one that runs.
    invoke_on_loop([this] { announce_changes(); });
  }

 private:
  // --- the item's thread -------------------------------------------------------

  std::expected<void, std::string> publish() {
    auto opened = open_bus_connection(options_.bus_address);
    if (!opened) return std::unexpected("session bus: " + opened.error());
    connection_ = *opened;
    // One variable serves all the calls below, since GLib sets it only on failure and a failure
    // returns.
    GError* error = nullptr;

    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_ == nullptr) return std::unexpected(take_gerror(error, kUnknownDbusError));
    static const GDBusInterfaceVTable item_vtable{
        &StatusNotifierItem::on_item_call, &StatusNotifierItem::on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{
        &StatusNotifierItem::on_menu_call, &StatusNotifierItem::on_menu_property, nullptr, {}};
    // A registration id is never 0 on success, so 0 doubles as the failure sign here and as "not
    // registered" in teardown().
    item_registration_ = g_dbus_connection_register_object(
        connection_, kItemObjectPath, g_dbus_node_info_lookup_interface(node_, kItemInterface),
        &item_vtable, this, nullptr, &error);
    if (item_registration_ == 0) return std::unexpected(take_gerror(error, kUnknownDbusError));
    menu_registration_ = g_dbus_connection_register_object(
        connection_, kMenuObjectPath, g_dbus_node_info_lookup_interface(node_, kMenuInterface),
        &menu_vtable, this, nullptr, &error);
    if (menu_registration_ == 0) return std::unexpected(take_gerror(error, kUnknownDbusError));

    // The item's own name, as StatusNotifierItem hosts expect it.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, options_.call_timeout_ms, nullptr, &error);
    if (owned == nullptr)
      return std::unexpected("request name: " + take_gerror(error, kUnknownDbusError));
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // With DO_NOT_QUEUE the bus refuses a name that is already owned instead of putting us in
    // line, so any reply but 1 means the name is not ours.
    if (reply != 1 /* PRIMARY_OWNER */) {
      return std::unexpected(fmt::format("bus name {} is taken", bus_name_));
    }

    // Without a watcher and a host no tray would show the icon, so either one missing makes the
    // whole start fail.
    if (auto registered = register_with_watcher(); !registered) return registered;

    closed_handler_ = g_signal_connect(connection_, "closed",
                                       G_CALLBACK(&StatusNotifierItem::on_connection_closed), this);
    // The first call reports the watcher we just registered with; later ones
    // mean it left or came back.
    watch_ =
        g_bus_watch_name_on_connection(connection_, kWatcherBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &StatusNotifierItem::on_watcher_appeared,
                                       &StatusNotifierItem::on_watcher_vanished, this, nullptr);
    return {};
  }

  // Announces the item to the watcher and then asks whether a host is there to draw it. Used by
  // publish(), where an error fails the start, and again when a watcher comes back, where an error
  // is only logged. Both calls block the item's thread, each for at most the configured timeout.
  std::expected<void, std::string> register_with_watcher() {
    GError* error = nullptr;
    // NO_AUTO_START keeps the bus from launching a watcher for this call; when none is running the
    // call fails instead.
    GVariant* done = g_dbus_connection_call_sync(
        connection_, kWatcherBusName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        options_.call_timeout_ms, nullptr, &error);
    if (done == nullptr)
      return std::unexpected("watcher registration: " + take_gerror(error, kUnknownDbusError));
    g_variant_unref(done);
    GVariant* host = g_dbus_connection_call_sync(
        connection_, kWatcherBusName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, options_.call_timeout_ms, nullptr,
        &error);
    if (host == nullptr)
      return std::unexpected("watcher host query: " + take_gerror(error, kUnknownDbusError));
    GVariant* value = nullptr;
    g_variant_get(host, "(v)", &value);
    // The type is tested first, since the property arrives as a variant that could hold something
    // else and g_variant_get_boolean() accepts only a boolean.
    const bool present =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(host);
    if (!present) return std::unexpected(std::string("no StatusNotifierHost is registered"));
    return {};
  }

  // Releases whatever publish() managed to set up; each handle is tested, so a half-finished
  // publish is fine. Resetting them afterwards makes a second run do nothing, which happens when
  // start() fails and the destructor follows.
  void teardown() {
    if (connection_ != nullptr) {
      // The watch and the "closed" handler go before the connection is closed. Otherwise our own
      // close could be reported through watcher_offline() as if the tray had been lost.
      if (watch_ != 0) g_bus_unwatch_name(watch_);
      if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
      if (item_registration_ != 0)
        g_dbus_connection_unregister_object(connection_, item_registration_);
      if (menu_registration_ != 0)
        g_dbus_connection_unregister_object(connection_, menu_registration_);
      // Closing also gives up the bus name, which is why there is no separate release. Errors are
      // ignored, as nothing is left to do about them.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    watch_ = closed_handler_ = item_registration_ = menu_registration_ = 0;
    connection_ = nullptr;
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    node_ = nullptr;
  }

  // Tells the hosts to read again; the first two signals carry no values, so the new text travels
  // only when a host asks for the properties. After the connection has closed there is nobody to
  // tell and the call does nothing.
  void announce_changes() {
    if (connection_ == nullptr || g_dbus_connection_is_closed(connection_)) return;
    // Raised before LayoutUpdated goes out, so the signal and the next GetLayout reply carry the
    // same number. It starts at 1, so the first change is announced as 2.
    ++revision_;
    g_dbus_connection_emit_signal(connection_, nullptr, kItemObjectPath, kItemInterface, "NewTitle",
                                  nullptr, nullptr);
    g_dbus_connection_emit_signal(connection_, nullptr, kItemObjectPath, kItemInterface,
                                  "NewToolTip", nullptr, nullptr);
    // Parent 0 is the root, so hosts treat the whole menu as changed.
    g_dbus_connection_emit_signal(connection_, nullptr, kMenuObjectPath, kMenuInterface,
                                  "LayoutUpdated", g_variant_new("(ui)", revision_, 0), nullptr);
  }

  // --- item properties and methods ---

  GVariant* icon_pixmaps() const {
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    // The bytes are already in the A, R, G, B order the protocol wants, so they are copied as they
    // are. The array is floating, and the builder takes it over through "@ay".
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(),
                                                icon_.argb.size(), sizeof(std::uint8_t));
    g_variant_builder_add(&images, "(ii@ay)", icon_.width, icon_.height, bytes);
    return g_variant_builder_end(&images);
  }

  static GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  // Returns a new floating value, or null for a name it does not know, which on_item_property()
  // turns into a D-Bus error. The title and the tooltip read the shared cell on each request, so
  // they follow updates without a copy here.
  GVariant* item_property(std::string_view name) {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(std::string(kAppIdentifier).c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "Title") {
      // D-Bus strings must be valid UTF-8, so the title is passed through glib_valid_utf8() before
      // GLib gets it.
      return g_variant_new_string(glib_valid_utf8(read_tray_view(*cell_).title).c_str());
    }
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return icon_pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      const std::string title = glib_valid_utf8(read_tray_view(*cell_).title);
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title.c_str(), "");
    }
    // False tells hosts that the item handles activation itself, so a primary click can arrive as
    // Activate in on_item_call().
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuObjectPath);
    return nullptr;
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierItem*>(data)->item_property(property);
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                           gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // A primary click; ContextMenu, SecondaryActivate and Scroll have nothing to do (the
    // host shows the menu itself).
    if (std::string_view(method) == "Activate" && self->events_.activated)
      self->events_.activated();
    // Every method gets the same empty reply, also the ones that do nothing here; without a reply
    // the caller would wait until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // --- the menu ---

  GVariant* menu_item_properties(gint32 id, const TrayView& view, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
      return g_variant_builder_end(&props);
    }
    const auto& label = view.items[*item_index(id)].second;
    if (wanted(names, "type")) {
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    }
    if (wanted(names, "label")) {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(glib_valid_utf8(label).c_str()));
    }
    if (wanted(names, "enabled")) {
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    if (wanted(names, "visible")) {
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Builds the (id, properties, children) tuple for one entry. Only the root has children, so the
  // recursion goes one level down at most. A depth of 0 leaves the children out, 1 includes the
  // items, and -1, meaning no limit, also includes them because the test is only for non-zero.
  GVariant* layout_node(gint32 id, gint32 depth, const TrayView& view, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < view.items.size(); ++i) {
        g_variant_builder_add(&children, "v",
                              layout_node(static_cast<gint32>(i + 1), depth - 1, view, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, menu_item_properties(id, view, names),
                         g_variant_builder_end(&children));
  }

  // Handles the calls on the menu object. Each branch must answer the invocation exactly once,
  // since answering also gives it up. The formats used to unpack `params` rely on GDBus having
  // checked the argument types against kIntrospection.
  void menu_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (parent != 0 && !item_index(parent)) {
        // "@as" handed over a reference of our own, so this early exit has to drop it too.
        g_variant_unref(names);
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such menu item");
        return;
      }
      // Read once for the whole reply, so all labels come from the same moment even if the cell
      // changes meanwhile.
      const TrayView view = read_tray_view(*cell_);
      GVariant* node = layout_node(parent, depth, view, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision_, node));
      return;
    }
    if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      const TrayView view = read_tray_view(*cell_);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      GVariantIter iter;
      gint32 id = 0;
      g_variant_iter_init(&iter, ids);
      while (g_variant_iter_next(&iter, "i", &id)) {
        // Unknown ids are left out without an error, as this reply has no place to report them.
        // With a three-item menu, asking for 0, 2 and 9 describes 0 and 2.
        if (id != 0 && !item_index(id)) continue;
        g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id, view, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
      return;
    }
    if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (id != 0 && !item_index(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such menu item");
        return;
      }
      // Null names select every property, and the single one is then looked up by name. That way a
      // property needs to be defined in only one place.
      GVariant* props = menu_item_properties(id, read_tray_view(*cell_), nullptr);
      // The lookup does not consume the dictionary, so the floating reference is made our own and
      // released afterwards.
      g_variant_ref_sink(props);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@v)", g_variant_new_variant(value)));
      g_variant_unref(value);
      return;
    }
    if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&s@vu)", &id, &event, &payload, &timestamp);
      g_variant_unref(payload);
      // Copied because `event` points into the parameters, which may be freed once the invocation
      // is answered.
      const std::string event_id = event;
      // The reply goes out before the handler runs, so the host is not kept waiting for the
      // action. An unknown id is accepted here and then ignored by menu_event().
      g_dbus_method_invocation_return_value(invocation, nullptr);
      menu_event(id, event_id);
      return;
    }
    if (method == "EventGroup") {
      GVariant* events = nullptr;
      g_variant_get(params, "(@a(isvu))", &events);
      // Holds events of every kind, despite the name; menu_event() filters out the ones that are
      // not clicks. The names are copied, since the event array is released before they are used.
      std::vector<std::pair<gint32, std::string>> clicks;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 timestamp = 0;
      g_variant_iter_init(&iter, events);
      while (g_variant_iter_next(&iter, "(i&s@vu)", &id, &event, &payload, &timestamp)) {
        g_variant_unref(payload);
        // A bad id is reported back while the others still count. In a three-item menu, events for
        // 1, 9 and 2 return 9 as an error and deliver 1 and then 2.
        if (id != 0 && !item_index(id)) {
          g_variant_builder_add(&errors, "i", id);
          continue;
        }
        clicks.emplace_back(id, event);
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [clicked, name] : clicks) menu_event(clicked, name);
      return;
    }
    if (method == "AboutToShow") {
      // False means no update is needed before showing, because changes are announced through
      // LayoutUpdated when they happen.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    if (method == "AboutToShowGroup") {
      // Two empty arrays: no entry needs an update and no id is reported as wrong.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }

  // Passes a click on to the owner, translated from the protocol's number to the menu's own id: 2
  // becomes kTrayMenu[1].id. Other event kinds, the root and ids out of range are dropped without
  // a message.
  void menu_event(gint32 id, std::string_view event) {
    if (event != "clicked") return;
    auto index = item_index(id);
    if (!index || !events_.menu_clicked) return;
    events_.menu_clicked(kTrayMenu[*index].id);
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer data) {
    static_cast<StatusNotifierItem*>(data)->menu_call(method, params, invocation);
  }

  // Needs no item, since every value is a constant; that is why the user data has no name. The
  // null return goes together with the error set just before it.
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError** error, gpointer) {
    const std::string_view name(property);
    if (name == "Version") return g_variant_new_uint32(kMenuVersion);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // --- the watcher ---

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The first report is the watcher the item has just registered with.
    if (std::exchange(self->first_watch_report_, false)) return;
    // A restarted desktop shell: register with its new watcher.
    if (auto again = self->register_with_watcher(); !again) {
      log::warn(kTrayLinuxTarget, fmt::format("tray:reregister-failed error={}", again.error()));
    } else {
      log::info(kTrayLinuxTarget, "tray:reregistered");
    }
  }

  static void on_watcher_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The connection closing reports its own reason.
    if (connection == nullptr || g_dbus_connection_is_closed(connection)) return;
    // If the watcher leaves before its first appearance was reported, the next appearance is a
    // real return and must register again rather than be skipped.
    self->first_watch_report_ = false;
    self->watcher_offline("watcher-vanished");
  }

  static void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<StatusNotifierItem*>(data)->watcher_offline("session-bus-closed");
  }

  void watcher_offline(std::string_view reason) {
    if (events_.watcher_offline) events_.watcher_offline(reason);
  }

  // --- loop plumbing ---

  template <class F>
  void run_on_loop(F fn) {
    loop_.run(std::move(fn));
  }

  template <class F>
  void invoke_on_loop(F fn) {
    // Queues a function on the item's loop without waiting for it. The function lives on the heap
    // and is deleted by the destroy callback, which GLib calls whether the source ran or was
    // dropped, so neither path leaks it.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<F*>(data))();
          // Removing the source makes it run just once.
          return G_SOURCE_REMOVE;
        },
        new F(std::move(fn)), [](gpointer data) { delete static_cast<F*>(data); });
    g_source_attach(source, loop_.context());
    // The context took its own reference when the source was attached; this drops ours.
    g_source_unref(source);
  }

  std::shared_ptr<TrayTitleCell> cell_;
  TrayPixmap icon_;
  // Any of the callbacks may be empty, so each is tested before it is called. They run during bus
  // dispatch, so a slow one delays the requests that follow.
  TrayEvents events_;
  StatusNotifierOptions options_;

  // Declared after the cell, the icon and the callbacks, so it is destroyed before them and its
  // thread cannot outlast the data it reads.
  GlibLoopThread loop_{"tray-item"};

  // Touched on the item's thread only.
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watch_ = 0;
  gulong closed_handler_ = 0;
  // True until the watch has reported once, in either direction; it tells the watcher known from
  // publish() apart from one that came back.
  bool first_watch_report_ = true;
  guint32 revision_ = 1;
  std::string bus_name_;
};

}  // namespace

// Blocks while the item is published, which includes up to three bus calls that each may take the
// full timeout. On failure the caller gets the reason as text, and the half-built item is
// destroyed here.
std::expected<std::shared_ptr<TrayService>, std::string> start_status_notifier_item(
    std::shared_ptr<TrayTitleCell> cell, TrayPixmap icon, TrayEvents events,
    StatusNotifierOptions options) {
  auto item = std::make_shared<StatusNotifierItem>(std::move(cell), std::move(icon),
                                                   std::move(events), std::move(options));
  if (auto started = item->start(); !started) return std::unexpected(started.error());
  return item;
}

}  // namespace kestrune::tray
