/*
 * Reads, adds, replaces and deletes secrets, each found by its service and account, through
 * libsecret's blocking calls. Every public operation creates one CallDeadline and passes its
 * cancellable to each step, so a single time limit covers the bus check, the search and the store
 * together. Adding and updating look the item up first and store only if the answer allows it. A
 * missing bus or provider is an ordinary answer, `unavailable`, while other failures come back as
 * errors.
 */
#include "platform/secret_service.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <libsecret/secret.h>

#include "platform/platform_messages.hpp"

namespace tessary::platform {
namespace {

// Items are found by these two attributes and the schema name, so items of other
// programs never match.
const SecretSchema *item_schema() {
  // The attribute names must match those passed to the search, store and clear calls below; the
  // null entry ends the list. It is static because callers keep only a pointer to it.
  static const SecretSchema schema = {
      "app.tessary.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Lets ErrorPtr free a GError on every return path; unique_ptr skips the deleter when there was no
// error.
struct ErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Cancels the call's cancellable when the time limit passes first, so a provider that
// never answers (or a prompt nobody answers) cannot hold the caller forever.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::seconds limit)
      : cancellable_(g_cancellable_new()), watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          // The wait gives the lock up while it sleeps and returns false only if the limit passes
          // with `finished_` still unset, so a stray wake-up cancels nothing.
          if (!wake_.wait_for(lock, limit, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
        }) {}
  // Setting the flag under the lock keeps the watcher from missing it between its check and its
  // sleep. The join must come before the unref, since the watcher may still be cancelling the
  // object.
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  // The watcher thread holds `this`, so the object must stay where it was built.
  CallDeadline(const CallDeadline &) = delete;
  CallDeadline &operator=(const CallDeadline &) = delete;

  GCancellable *cancellable() const { return cancellable_; }

 private:
  GCancellable *cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread watcher_;  // last: it uses the members above
};

// Errors that mean no secrets provider is on the bus (nothing owns the name and
// nothing could be started for it).
bool means_no_provider(const GError *e) {
  // Error codes are numbered separately in each domain, so a code means nothing until the domain
  // is known.
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

Error call_failure(const GError *e) {
  // The only thing that cancels these calls is CallDeadline, so a cancelled call is reported as a
  // timeout.
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return fail(kSecretServiceTimeout);
  return fail(std::string(kSecretServicePrefix) + e->message);
}

// Whether a session bus can be reached at all. The connection is the process's shared
// one; GLib keeps it once made.
Result<bool> session_bus_reachable(GCancellable *cancellable) {
  GError *raw = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
  ErrorPtr error(raw);
  if (bus) {
    g_object_unref(bus);
    return true;
  }
  // Running out of time is an error of its own; any other failure to connect means there is no
  // bus, which callers turn into `unavailable`.
  if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return call_failure(error.get());
  return false;
}

// One lookup with the call's cancellable; `unavailable` when nothing answers. Items of
// a locked keyring are unlocked first (the provider may ask the user); one that stays
// locked is a failure, never "not found", so a locked keyring cannot pass for an empty
// one.
std::atomic<bool> g_prompts_allowed{true};

Result<SecretRead> lookup(const std::string &service, const std::string &account, GCancellable *cancellable) {
  TSY_ASSIGN_OR_RETURN(auto reachable, session_bus_reachable(cancellable));
  if (!reachable) return SecretRead{SecretAnswer::unavailable, {}};
  GHashTable *attributes =
      secret_attributes_build(item_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GError *raw = nullptr;
  // Asks for all matches, so that a usable item is found even if another is locked. With prompts
  // switched off the unlock flag is left out, and a locked item then stays locked and is reported
  // as such.
  GList *items =
      secret_service_search_sync(nullptr, item_schema(), attributes,
                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                                                                (g_prompts_allowed.load() ? SECRET_SEARCH_UNLOCK : 0)),
                                 cancellable, &raw);
  g_hash_table_unref(attributes);
  ErrorPtr error(raw);
  if (error) {
    if (means_no_provider(error.get())) return SecretRead{SecretAnswer::unavailable, {}};
    return call_failure(error.get());
  }
  std::optional<SecretRead> found;
  bool locked = false;
  for (GList *at = items; at; at = at->next) {
    auto *item = static_cast<SecretItem *>(at->data);
    // The first readable secret wins; the remaining items are only passed over, as the whole list
    // is released after the loop.
    if (found) continue;
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue *value = secret_item_get_secret(item);
    // An item without a loaded secret counts neither as found nor as locked.
    if (!value) continue;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    // Copied by length because a secret may hold zero bytes, and before the unref because `bytes`
    // belongs to `value`.
    found = SecretRead{SecretAnswer::done, std::string(bytes, length)};
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  // A readable item outranks a locked one: one of each gives the secret, and only locked ones give
  // the error.
  if (found) return std::move(*found);
  if (locked) return fail(kSecretServiceLocked);
  return SecretRead{SecretAnswer::not_found, {}};
}

Result<SecretAnswer> store(const std::string &service, const std::string &account, std::string_view secret,
                           GCancellable *cancellable) {
  // The explicit length keeps zero bytes in the secret and means the view need not be
  // null-terminated.
  SecretValue *value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  const std::string label = "Tessary " + service + " (" + account + ")";
  GError *raw = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable,
                                        &raw, "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  ErrorPtr error(raw);
  if (error) {
    if (means_no_provider(error.get())) return SecretAnswer::unavailable;
    return call_failure(error.get());
  }
  if (!stored) return fail(kSecretServiceNotStored);
  return SecretAnswer::done;
}

}  // namespace

// Applies to the whole process from the next search on; storing and clearing do not consult it.
void set_secret_service_prompts(bool allowed) { g_prompts_allowed.store(allowed); }

Result<SecretRead> secret_service_read(std::string_view service, std::string_view account) {
  CallDeadline deadline(kSecretServiceLimit);
  return lookup(std::string(service), std::string(account), deadline.cancellable());
}

Result<SecretAnswer> secret_service_add(std::string_view service, std::string_view account, std::string_view secret) {
  CallDeadline deadline(kSecretServiceLimit);
  // The C calls need null-terminated text, which a string_view does not promise.
  const std::string s(service), a(account);
  TSY_ASSIGN_OR_RETURN(auto existing, lookup(s, a, deadline.cancellable()));
  // Only `not_found` goes on to store. A locked item has already ended the call as an error, so it
  // is not taken for a free place.
  if (existing.answer == SecretAnswer::unavailable) return SecretAnswer::unavailable;
  if (existing.answer == SecretAnswer::done) return SecretAnswer::duplicate;
  return store(s, a, secret, deadline.cancellable());
}

Result<SecretAnswer> secret_service_update(std::string_view service, std::string_view account,
                                           std::string_view secret) {
  CallDeadline deadline(kSecretServiceLimit);
  const std::string s(service), a(account);
  TSY_ASSIGN_OR_RETURN(auto existing, lookup(s, a, deadline.cancellable()));
  // Passes `not_found` and `unavailable` on unchanged, so an update does not create an item that
  // the lookup did not find.
  if (existing.answer != SecretAnswer::done) return existing.answer;
  // Storing under the same attributes replaces the item's secret.
  return store(s, a, secret, deadline.cancellable());
}

Result<SecretAnswer> secret_service_delete(std::string_view service, std::string_view account) {
  CallDeadline deadline(kSecretServiceLimit);
  const std::string s(service), a(account);
  // Deleting does no lookup, so it has to check the bus itself.
  TSY_ASSIGN_OR_RETURN(auto reachable, session_bus_reachable(deadline.cancellable()));
  if (!reachable) return SecretAnswer::unavailable;
  GError *raw = nullptr;
  const gboolean removed = secret_password_clear_sync(item_schema(), deadline.cancellable(), &raw, "service", s.c_str(),
                                                      "account", a.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) {
    if (means_no_provider(error.get())) return SecretAnswer::unavailable;
    return call_failure(error.get());
  }
  // Without an error, false from the clear call means that nothing matched.
  return removed ? SecretAnswer::done : SecretAnswer::not_found;
}

}  // namespace tessary::platform
