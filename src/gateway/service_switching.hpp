#pragma once
// Backup services for Codex and Claude. The user may give each of the two clients an
// ordered list of connections to fall back on; when the service in use reports that
// its quota is exhausted, the conversation moves to the next one in the list and stays
// there, and the exhausted service is blocked for a while. This module holds the
// settings side (the "serviceSwitching" section) and the gateway's switching state: the
// runtime (gateway/switching_runtime.hpp) behind a read/write lock, and the policies and
// connections of the settings last applied.
//
// Settings form: "serviceSwitching": {"codex" | "claude": {"enabled": boolean,
// "providerIds": [connection id, ...]}}; a missing entry or key counts as off / empty.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/routing_snapshot.hpp"
#include "gateway/switching_runtime.hpp"
#include "store/settings.hpp"

namespace tessary::gateway {

struct Policy {
  bool enabled = false;
  std::vector<std::string> provider_ids;  // in switching order
};
using Policies = std::map<std::string, Policy, std::less<>>;

// The policy of each client named in the section, or kSwitchingSettingsMalformed when
// the section or an entry is not of the form above.
Result<Policies> read_service_switching(const store::Settings &settings);
// One entry of the section, refused with kSwitchingSettingsMalformed like the section.
Result<Policy> read_switching_policy(const nlohmann::json &entry);
// The entry form of a policy: {"enabled", "providerIds"}.
nlohmann::json write_switching_policy(const Policy &policy);
// Removes from every "providerIds" list the ids not in `configured`, keeping the order
// of the rest; true when something was removed.
bool prune_service_switching(store::Settings &settings, const std::set<std::string, std::less<>> &configured);

// The model a backup serves a request with: for Codex its own Codex model; for Claude
// its model for the family the requested model names ("fable", "opus", "sonnet",
// "haiku"); nothing when it has none.
std::optional<std::string> switching_model_for_provider(std::string_view client, const store::Provider &provider,
                                                        std::string_view requested_model);

struct SwitchingCandidate {
  RouteTargetPtr target;
  std::optional<std::string> model;  // the model override; nothing when it has none
};

// The gateway's switching state. Shared by every request of one gateway; the runtime's
// lock is held only to read or change it (and across the save that follows a change),
// never across a network wait.
class ServiceSwitching {
 public:
  // The route a backup connection is reached through (the `official` and `oauth`
  // switches). By default both are off.
  using RouteResolver = std::function<RouteTarget(const store::Provider &)>;

  // `runtime` is what the gateway starts from (load_switching_runtime); `now` gives Unix
  // seconds (the system clock when empty).
  ServiceSwitching(std::filesystem::path data_dir, Runtime runtime, std::function<std::int64_t()> now = {},
                   RouteResolver resolve = {});

  std::int64_t now() const { return now_(); }
  const std::filesystem::path &data_dir() const { return data_dir_; }

  // Under the write lock: takes over the settings' "selected" value when it differs,
  // saving the runtime; then replaces the policies and connections. On a malformed
  // section the policies stay as they were and the message is returned.
  Status apply(const store::Settings &settings);

  std::optional<std::string> selected_for(std::string_view client) const;
  bool enabled_for(std::string_view client) const;
  // The connection with the id among the settings last applied.
  std::optional<store::Provider> connection(std::string_view id) const;
  // True when the id is in the client's "providerIds" and names a configured connection.
  bool listed_and_configured(std::string_view client, std::string_view id) const;
  // The entries of the client's "providerIds" after `current` (all of them when
  // `current` is not listed), in list order, that name a configured connection and pass
  // `filter`, each with its route and model.
  std::vector<SwitchingCandidate> candidates(std::string_view client, std::string_view current,
                                             std::string_view requested_model,
                                             const std::function<bool(const store::Provider &)> &filter) const;
  // The route of a configured connection.
  RouteTargetPtr route_for(const store::Provider &provider) const;

  bool is_blocked(const store::Provider &candidate) const;
  // Blocks the service for the answer's "retry-after" ("" when absent) and saves.
  void block(const store::Provider &candidate, std::string_view retry_after);
  std::optional<std::string> affinity(const std::string &key) const;
  // Records that `provider` served the conversation now; saves when the record changed
  // (a conversation that is new or moved to another service), or when an earlier save
  // failed. A use that only renews the time is written with the next save.
  void record_affinity(const std::string &key, const std::string &provider);

  // A copy of the runtime as it is now.
  Runtime runtime() const;

 private:
  struct Applied {
    Policies policies;
    std::vector<store::Provider> connections;
  };
  std::shared_ptr<const Applied> applied() const;
  // Writes the runtime when it holds changes not yet on disk; the write lock is held.
  void save_locked();

  const std::filesystem::path data_dir_;
  const std::function<std::int64_t()> now_;
  const RouteResolver resolve_;

  mutable std::shared_mutex runtime_lock_;
  Runtime runtime_;
  bool unsaved_ = false;

  mutable std::mutex applied_lock_;
  std::shared_ptr<const Applied> applied_ = std::make_shared<const Applied>();
};

// The operations as the dispatch and the command surface call them.
inline Status apply_service_switching(ServiceSwitching &switching, const store::Settings &settings) {
  return switching.apply(settings);
}
inline bool switching_enabled_for(const ServiceSwitching &switching, std::string_view client) {
  return switching.enabled_for(client);
}
inline std::vector<SwitchingCandidate> switching_candidates(
    const ServiceSwitching &switching, std::string_view client, std::string_view current,
    std::string_view requested_model, const std::function<bool(const store::Provider &)> &filter) {
  return switching.candidates(client, current, requested_model, filter);
}
inline bool is_switching_blocked(const ServiceSwitching &switching, const store::Provider &candidate) {
  return switching.is_blocked(candidate);
}
inline void block_switching_provider(ServiceSwitching &switching, const store::Provider &candidate,
                                     std::string_view retry_after) {
  switching.block(candidate, retry_after);
}

}  // namespace tessary::gateway
