#include "platform/window_handover.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace cv::platform {
namespace {

// The one object every published window exports; the bus name tells the
// programs apart.
constexpr char kObjectPath[] = "/com/CorvessaVevururovaz/Window";
constexpr char kInterface[] = "com.CorvessaVevururovaz.Window";
constexpr char kIntrospection[] =
    "<node><interface name='com.CorvessaVevururovaz.Window'><method name='Show'/></interface></node>";
// How long a later start waits for the first to answer.
constexpr int kAskTimeoutMs = 3000;

// Well-known bus names of the form this service accepts.
bool IsUsableName(const std::string& name) {
  return !name.empty() && name[0] != ':' && g_dbus_is_name(name.c_str()) != FALSE;
}

// A private connection to the session bus (so the shared one's exit-on-close
// never applies and closing it gives up everything this side owns), or null.
// Only a bus that already runs is used: none is started on demand.
GDBusConnection* ConnectToSessionBus() {
  std::string address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    address = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socketPath = std::string(runtime) + "/bus";
    struct stat st {};
    if (stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(socketPath.c_str());
      address = std::string("unix:path=") + escaped;
      g_free(escaped);
    }
  }
  if (address.empty()) return nullptr;
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return connection;
}

void CloseConnection(GDBusConnection* connection) {
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

struct PublishedWindow::State {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  std::function<void()> show;
};

namespace {

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer userData) {
  auto* state = static_cast<PublishedWindow::State*>(userData);
  if (g_strcmp0(method, "Show") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
    return;
  }
  // Answer first: the asking process ends as soon as it has the reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  g_dbus_connection_flush_sync(state->connection, nullptr, nullptr);
  if (state->show) state->show();
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

}  // namespace

PublishedWindow::PublishedWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

PublishedWindow::~PublishedWindow() {
  if (state_->registration != 0)
    g_dbus_connection_unregister_object(state_->connection, state_->registration);
  CloseConnection(state_->connection);
  if (state_->node != nullptr) g_dbus_node_info_unref(state_->node);
}

std::unique_ptr<PublishedWindow> PublishedWindow::Publish(const std::string& name,
                                                          std::function<void()> show) {
  if (!IsUsableName(name)) return nullptr;
  GDBusConnection* connection = ConnectToSessionBus();
  if (connection == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->connection = connection;
  state->show = std::move(show);
  state->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Owned by a PublishedWindow from here on, so every exit below cleans up.
  std::unique_ptr<PublishedWindow> published(new PublishedWindow(std::move(state)));
  State* s = published->state_.get();
  if (s->node == nullptr) return nullptr;

  // The object exists before the name does, so a request can never arrive at
  // a name without it.
  s->registration = g_dbus_connection_register_object(connection, kObjectPath, s->node->interfaces[0],
                                                      &kVTable, s, nullptr, nullptr);
  if (s->registration == 0) return nullptr;

  constexpr guint32 kDoNotQueue = 4;  // fail at once when someone else owns it
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kAskTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return nullptr;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1;
  constexpr guint32 kAlreadyOwner = 4;
  if (result != kPrimaryOwner && result != kAlreadyOwner) return nullptr;
  return published;
}

bool AskPublishedWindowForward(const std::string& name) {
  if (!IsUsableName(name)) return false;
  GDBusConnection* connection = ConnectToSessionBus();
  if (connection == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, name.c_str(), kObjectPath, kInterface, "Show", nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr, &error);
  bool delivered = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    // Held but not answered in time: the holder's event loop is busy, and the
    // request waits in its queue.
    delivered = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) != FALSE;
    g_error_free(error);
  }
  CloseConnection(connection);
  return delivered;
}

}  // namespace cv::platform
