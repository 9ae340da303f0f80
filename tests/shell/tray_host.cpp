/*
 * Runs a private dbus-daemon and plays the panel's side of the tray protocol on it. The
 * constructor forks the daemon, reads its address from a pipe and hands it to the Watcher, which
 * connects and, if asked, exports the watcher object and serves it on a thread of its own. That
 * thread records an item's name and path under a mutex; the test's thread copies them out and
 * calls the item's menu over the same connection. Check started() before anything else, since the
 * Watcher does not exist when the daemon gave no address.
 */
#include "tray_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gio/gio.h>

namespace tessary::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char *kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char *kWatcherPath = "/StatusNotifierWatcher";
// GDBus checks incoming calls against this description before the handler sees them, which is why
// on_call can unpack its argument without testing the type.
constexpr const char *kWatcherXml = R"XML(<node>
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
</node>)XML";

// A session bus with nothing to activate: no service of the machine starts on it.
constexpr const char *kBusConfig =
    R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)XML";

// Bounds each synchronous call, so an item that does not answer gives a failed result instead of a
// test that hangs.
constexpr int kCallTimeoutMs = 20000;

// Takes ownership of the error: the message is copied before the error is freed, and the caller
// must not touch it afterwards.
std::string error_text(GError *error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "D-Bus call failed";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// The mutex guards the item's name, its path and the count, which the runner writes and the test
// reads. The connection needs no lock because it is set before the runner starts and stays the
// same until destruction.
struct TrayHost::Watcher {
  // A context of its own keeps the dispatching of calls apart from any main loop the test runs.
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  GDBusConnection *connection = nullptr;
  guint registration = 0;
  std::thread runner;

  std::mutex mutex;
  std::condition_variable registered;
  std::string item_name;  // bus name of the registered item
  std::string item_path;
  std::size_t registrations = 0;

  // The runner is stopped and joined first, because its handlers use this object and the
  // connection. Each later step checks what start() got done, as it may have returned early.
  ~Watcher() {
    g_main_loop_quit(loop);
    if (runner.joinable()) runner.join();
    if (connection != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs on the runner's thread. A host's registration is merely acknowledged.
  static void on_call(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *method,
                      GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
    auto *self = static_cast<Watcher *>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar *service = nullptr;
      // The string is borrowed from the parameters, which go away with the invocation, so it has
      // to be copied before the reply is sent.
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard lock(self->mutex);
      // Each registration counts, also a repeated one, but only the latest item's name and path
      // are kept.
      ++self->registrations;
      // An item names either its object path (on the caller's connection) or a bus name.
      if (service[0] == '/') {
        // An item sending "/StatusNotifierItem" from connection ":1.5" is stored under the name
        // ":1.5" with that path; one sending a bus name gets the customary path.
        self->item_name = sender;
        self->item_path = service;
      } else {
        self->item_name = service;
        self->item_path = "/StatusNotifierItem";
      }
      self->registered.notify_all();
    }
    // A null value sends an empty reply, which fits both methods as neither returns anything.
    // Without a reply the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant *on_get(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property,
                          GError **, gpointer data) {
    auto *self = static_cast<Watcher *>(data);
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Name and path are joined without a separator, as in ":1.5/StatusNotifierItem". Before the
    // first registration the list is empty.
    if (!self->item_name.empty()) g_variant_builder_add(&items, "s", (self->item_name + self->item_path).c_str());
    return g_variant_builder_end(&items);
  }

  // Without the watcher's name this stops after connecting: no object, no runner, and so no item
  // will ever be recorded. On a failure the destructor releases what was already set up.
  Status start(const std::string &address, bool own_watcher_name) {
    GError *error = nullptr;
    // The message bus flag makes GDBus send the Hello call, which a bus requires before it accepts
    // other messages.
    connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection == nullptr) return fail(error_text(error));
    if (!own_watcher_name) return ok_status();

    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (node == nullptr) return fail(error_text(error));
    // There is no setter, since the properties in the description are all read-only.
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // Calls are dispatched on the context current while registering: the runner's.
    g_main_context_push_thread_default(context);
    registration = g_dbus_connection_register_object(connection, kWatcherPath, node->interfaces[0], &vtable, this,
                                                     nullptr, &error);
    g_main_context_pop_thread_default(context);
    // The registration holds its own reference to the interface, so the node can be released
    // whether or not registering worked.
    g_dbus_node_info_unref(node);
    if (registration == 0) return fail(error_text(error));
    // The runner starts before the name is requested because an item may register as soon as the
    // name has an owner.
    runner = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    GVariant *reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return fail(error_text(error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Reply 1 means this connection became the primary owner. A name owned by someone else gives
    // 3, as the request refuses to queue.
    return result == 1 ? ok_status() : fail("the watcher's name is taken");
  }
};

TrayHost::TrayHost(const fs::path &dir, bool with_watcher) {
  fs::create_directories(dir);
  const fs::path config = dir / "session-bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config) << kBusConfig;
  int pipe_fds[2];
  // Close-on-exec keeps the read end out of the daemon; the child clears the flag on the write end
  // alone.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    started_ = fail(std::strerror(errno));
    return;
  }
  // Both arguments are built before the fork, so the child need not allocate memory, which is not
  // allowed there if the process has other threads. Descriptor 7 gives "--print-address=7".
  const std::string config_arg = "--config-file=" + config.string();
  const std::string address_arg = "--print-address=" + std::to_string(pipe_fds[1]);
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::fcntl(pipe_fds[1], F_SETFD, 0);
    // The daemon's standard streams go to /dev/null, and its own process group keeps a Ctrl-C in
    // the terminal from reaching it. If it cannot be executed, _exit leaves without running the
    // test program's exit handlers.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);
    ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", address_arg.c_str(),
             static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string line;
  pollfd readable = {pipe_fds[0], POLLIN, 0};
  // The address may come in pieces, so reading goes on until a newline. The 30 seconds apply to
  // each wait, not to the whole loop.
  while (line.find('\n') == std::string::npos && ::poll(&readable, 1, 30000) > 0) {
    char buffer[256];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    // End of file means the daemon exited without printing a full line, or that the fork failed:
    // the parent has closed its own write end, so no writer is left.
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (line.find('\n') == std::string::npos) {
    started_ = fail("dbus-daemon did not print its address");
    return;
  }
  address_ = line.substr(0, line.find('\n'));
  watcher_ = std::make_unique<Watcher>();
  started_ = watcher_->start(address_, with_watcher);
}

TrayHost::~TrayHost() {
  // The connection is closed while the daemon still runs.
  watcher_.reset();
  // The check matters because daemon_ is -1 when nothing was forked, and kill with -1 would signal
  // every process the user may signal. Waiting afterwards leaves no zombie behind.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

bool TrayHost::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(watcher_->mutex);
  // The condition is tested before waiting, so an item that registered earlier returns at once,
  // and a spurious wakeup does not count.
  return watcher_->registered.wait_for(lock, limit, [&] { return !watcher_->item_name.empty(); });
}

std::size_t TrayHost::registrations() {
  std::lock_guard lock(watcher_->mutex);
  return watcher_->registrations;
}

Result<std::string> TrayHost::menu_path() {
  std::string name, path;
  {
    // The lock is held only for the copy. Held during the call below, it would block the runner if
    // the item registers again or reads a property meanwhile.
    std::lock_guard lock(watcher_->mutex);
    name = watcher_->item_name;
    path = watcher_->item_path;
  }
  if (name.empty()) return fail("no item registered");
  GError *error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(watcher_->connection, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(error_text(error));
  GVariant *value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A Menu property of another type than an object path is treated like a missing menu.
  std::string menu =
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  if (menu.empty()) return fail("the item has no menu");
  return menu;
}

Result<TrayLayout> TrayHost::menu_layout() {
  auto path = menu_path();
  if (!path) return fail(path.error());
  std::string name;
  {
    std::lock_guard lock(watcher_->mutex);
    name = watcher_->item_name;
  }
  GError *error = nullptr;
  // Asks for the children of item 0, the root, to unlimited depth (-1); the empty list of names
  // stands for all properties.
  GVariant *reply = g_dbus_connection_call_sync(
      watcher_->connection, name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(error_text(error));
  TrayLayout layout;
  GVariant *root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &layout.revision, &root);
  // A layout node is a triple of id, properties and children, hence index 2 here and index 1 for a
  // child's properties.
  GVariant *children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child comes wrapped in a variant, which has to be opened before its fields can be read.
    GVariant *boxed = g_variant_get_child_value(children, i);
    GVariant *child = g_variant_get_variant(boxed);
    GVariant *properties = g_variant_get_child_value(child, 1);
    TrayEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    const gchar *label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    // The menu protocol lets an item leave out properties that have their default value, and a
    // failed lookup leaves the variable alone, so both start as true.
    gboolean enabled = TRUE, visible = TRUE;
    g_variant_lookup(properties, "enabled", "b", &enabled);
    g_variant_lookup(properties, "visible", "b", &visible);
    entry.enabled = enabled;
    // Hidden entries are dropped, so a position in the list need not match the position in the
    // menu; use the entry's id for clicking.
    if (visible) layout.entries.push_back(std::move(entry));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return layout;
}

// The menu's path is asked for anew at each click, so this also works after an item has registered
// again. Success means the event was answered, not that its effect is already visible.
Status TrayHost::click(int id) {
  auto path = menu_path();
  if (!path) return fail(path.error());
  std::string name;
  {
    std::lock_guard lock(watcher_->mutex);
    name = watcher_->item_name;
  }
  GError *error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(watcher_->connection, name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(error_text(error));
  g_variant_unref(reply);
  return ok_status();
}

}  // namespace tessary::testing
