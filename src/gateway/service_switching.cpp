/*
 * Reads the switching policies from the settings, offers the backup connections for a client and
 * keeps the runtime state of selections, blocks and affinities. apply() publishes policies and
 * connections together as one immutable Applied object, and applied_lock_ guards only the pointer
 * to it. runtime_lock_ guards runtime_ and unsaved_: lookups share it, while changes take it
 * exclusively, set unsaved_ and call save_locked(). The two locks are never held at once.
 */
#include "gateway/service_switching.hpp"

#include <algorithm>
#include <utility>

#include "base/json_members.hpp"
#include "base/time_text.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

constexpr std::string_view kSection = "serviceSwitching";
constexpr std::string_view kClients[] = {"codex", "claude"};

const json *switching_section(const store::Settings &settings) {
  auto found = settings.extras.find(std::string(kSection));
  return found == settings.extras.end() ? nullptr : &found->second;
}

std::int64_t system_seconds() { return static_cast<std::int64_t>(base::now_unix_ms() / 1000); }

RouteTarget plain_route(const store::Provider &provider) { return RouteTarget{provider, false, false}; }

const store::Provider *find_in(const std::vector<store::Provider> &connections, std::string_view id) {
  for (const store::Provider &connection : connections)
    if (connection.id == id) return &connection;
  return nullptr;
}

}  // namespace

// A member that is not found keeps the default from Policy. One value of the wrong type, even a
// single id that is not a string, fails the whole policy rather than yielding part of it.
Result<Policy> read_switching_policy(const json &entry) {
  if (!entry.is_object()) return fail(kSwitchingSettingsMalformed);
  Policy policy;
  if (const json *enabled = base::json_member(entry, "enabled")) {
    if (!enabled->is_boolean()) return fail(kSwitchingSettingsMalformed);
    policy.enabled = enabled->get<bool>();
  }
  if (const json *ids = base::json_member(entry, "providerIds")) {
    if (!ids->is_array()) return fail(kSwitchingSettingsMalformed);
    for (const json &id : *ids) {
      if (!id.is_string()) return fail(kSwitchingSettingsMalformed);
      policy.provider_ids.push_back(id.get<std::string>());
    }
  }
  return policy;
}

json write_switching_policy(const Policy &policy) {
  return json{{"enabled", policy.enabled}, {"providerIds", policy.provider_ids}};
}

// A missing or null section means no policies and is not an error. Only the clients in kClients
// are read, so other keys are ignored, but one malformed entry among them fails the whole read.
Result<Policies> read_service_switching(const store::Settings &settings) {
  Policies policies;
  const json *section = switching_section(settings);
  if (section == nullptr || section->is_null()) return policies;
  if (!section->is_object()) return fail(kSwitchingSettingsMalformed);
  for (std::string_view client : kClients) {
    const json *entry = base::json_member(*section, client);
    if (entry == nullptr) continue;
    TSY_ASSIGN_OR_RETURN(auto policy, read_switching_policy(*entry));
    policies.emplace(std::string(client), std::move(policy));
  }
  return policies;
}

// Works on the raw JSON so that parts of an unexpected shape stay as they are: entries that are
// not objects are skipped, and ids that are not strings are kept. With "a" and "b" configured,
// ["a", "gone", "b"] becomes ["a", "b"] and the result is true, telling the caller that the
// settings changed.
bool prune_service_switching(store::Settings &settings, const std::set<std::string, std::less<>> &configured) {
  auto found = settings.extras.find(std::string(kSection));
  if (found == settings.extras.end() || !found->second.is_object()) return false;
  bool removed = false;
  for (auto &[client, entry] : found->second.items()) {
    if (!entry.is_object()) continue;
    auto ids = entry.find("providerIds");
    if (ids == entry.end() || !ids->is_array()) continue;
    json kept = json::array();
    for (json &id : *ids) {
      if (id.is_string() && !configured.contains(id.get_ref<const std::string &>())) {
        removed = true;
        continue;
      }
      kept.push_back(std::move(id));
    }
    *ids = std::move(kept);
  }
  return removed;
}

// For "codex" the requested model plays no part: the connection's own codex_model is the answer.
// Other clients are matched by model family: "claude-opus-x[1m]" is cut to "claude-opus-x",
// matches "opus" and yields the connection's model for that family. An unknown family or an empty
// setting gives nullopt.
std::optional<std::string> switching_model_for_provider(std::string_view client, const store::Provider &provider,
                                                        std::string_view requested_model) {
  if (client == "codex") {
    if (provider.codex_model.empty()) return std::nullopt;
    return provider.codex_model;
  }
  const std::string_view model = requested_model.substr(0, requested_model.find("[1m]"));
  for (std::string_view family : {"fable", "opus", "sonnet", "haiku"}) {
    if (!model.starts_with(family) && !model.starts_with("claude-" + std::string(family))) continue;
    const std::string_view configured = base::json_text_member(provider.claude_models, family);
    if (configured.empty()) return std::nullopt;
    return std::string(configured);
  }
  return std::nullopt;
}

// An empty now falls back to the system clock in whole seconds, and an empty resolve to a route
// with both switches off.
ServiceSwitching::ServiceSwitching(std::filesystem::path data_dir, Runtime runtime, std::function<std::int64_t()> now,
                                   RouteResolver resolve)
    : data_dir_(std::move(data_dir)),
      now_(now ? std::move(now) : system_seconds),
      resolve_(resolve ? std::move(resolve) : plain_route),
      runtime_(std::move(runtime)) {}

Status ServiceSwitching::apply(const store::Settings &settings) {
  {
    std::unique_lock lock(runtime_lock_);
    // Comparing first avoids a save when the selection is unchanged. unsaved_ has to be set before
    // save_locked(), which otherwise returns at once.
    if (runtime_.selected != settings.selected) {
      runtime_.selected = settings.selected;
      unsaved_ = true;
      save_locked();
    }
  }
  // On malformed settings the previous policies and connections stay in force, although the
  // selection above has already been taken over.
  TSY_ASSIGN_OR_RETURN(auto policies, read_service_switching(settings));
  auto next = std::make_shared<const Applied>(Applied{std::move(policies), settings.connections});
  std::lock_guard lock(applied_lock_);
  applied_ = std::move(next);
  return {};
}

// The caller's pointer keeps this version alive, so it can walk policies and connections without
// the lock while apply() puts a newer one in place.
std::shared_ptr<const ServiceSwitching::Applied> ServiceSwitching::applied() const {
  std::lock_guard lock(applied_lock_);
  return applied_;
}

std::optional<std::string> ServiceSwitching::selected_for(std::string_view client) const {
  std::shared_lock lock(runtime_lock_);
  return switching_runtime_value(runtime_, client);
}

bool ServiceSwitching::enabled_for(std::string_view client) const {
  const std::shared_ptr<const Applied> current = applied();
  auto found = current->policies.find(client);
  return found != current->policies.end() && found->second.enabled;
}

// Returns a copy because the object found belongs to an Applied that may be freed once current
// goes out of scope.
std::optional<store::Provider> ServiceSwitching::connection(std::string_view id) const {
  const std::shared_ptr<const Applied> current = applied();
  const store::Provider *found = find_in(current->connections, id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// A policy can still list an id whose connection has been removed, so both are checked. The
// policy's enabled switch is not consulted here; enabled_for() reports it.
bool ServiceSwitching::listed_and_configured(std::string_view client, std::string_view id) const {
  const std::shared_ptr<const Applied> current = applied();
  auto policy = current->policies.find(client);
  if (policy == current->policies.end()) return false;
  const std::vector<std::string> &ids = policy->second.provider_ids;
  return std::find(ids.begin(), ids.end(), id) != ids.end() && find_in(current->connections, id) != nullptr;
}

// The search goes forward from the current connection and does not wrap around. With the list a,
// b, c, current b gives c, current c gives nothing, and a current that is not listed gives all
// three, subject to the filter. Neither the enabled switch nor blocks are looked at here.
std::vector<SwitchingCandidate> ServiceSwitching::candidates(
    std::string_view client, std::string_view current, std::string_view requested_model,
    const std::function<bool(const store::Provider &)> &filter) const {
  const std::shared_ptr<const Applied> settings = applied();
  std::vector<SwitchingCandidate> out;
  auto policy = settings->policies.find(client);
  if (policy == settings->policies.end()) return out;
  const std::vector<std::string> &ids = policy->second.provider_ids;
  auto position = std::find(ids.begin(), ids.end(), current);
  for (auto it = position == ids.end() ? ids.begin() : std::next(position); it != ids.end(); ++it) {
    // Only a repeated id can match here, as the loop starts past the first occurrence.
    if (*it == current) continue;
    const store::Provider *connection = find_in(settings->connections, *it);
    if (connection == nullptr || (filter && !filter(*connection))) continue;
    out.push_back({route_for(*connection), switching_model_for_provider(client, *connection, requested_model)});
  }
  return out;
}

RouteTargetPtr ServiceSwitching::route_for(const store::Provider &provider) const {
  return std::make_shared<const RouteTarget>(resolve_(provider));
}

bool ServiceSwitching::is_blocked(const store::Provider &candidate) const {
  // The clock is read before locking, so the supplied function does not lengthen the time the lock
  // is held.
  const std::int64_t now = now_();
  std::shared_lock lock(runtime_lock_);
  return is_switching_blocked(runtime_, candidate, now);
}

void ServiceSwitching::block(const store::Provider &candidate, std::string_view retry_after) {
  const std::int64_t now = now_();
  std::unique_lock lock(runtime_lock_);
  block_switching_provider(runtime_, candidate, retry_after, now);
  unsaved_ = true;
  save_locked();
}

// A shared lock is enough because this only reads: an entry that has run out stays in runtime_.
std::optional<std::string> ServiceSwitching::affinity(const std::string &key) const {
  const std::int64_t now = now_();
  std::shared_lock lock(runtime_lock_);
  return live_affinity(runtime_, key, now);
}

void ServiceSwitching::record_affinity(const std::string &key, const std::string &provider) {
  const std::int64_t now = now_();
  std::unique_lock lock(runtime_lock_);
  // try_emplace leaves an existing entry untouched, so its old provider and time can still be
  // compared below before they are overwritten. When the same provider is recorded again within
  // the lifetime, only the time in memory moves on and unsaved_ is not set, which spares a save
  // for each repeat.
  auto [entry, added] = runtime_.affinity.try_emplace(key, Affinity{provider, now});
  // An entry that had run out may already be gone from the file.
  if (added || entry->second.provider != provider || entry->second.at <= now - kAffinityLifetime) unsaved_ = true;
  entry->second = Affinity{provider, now};
  save_locked();
}

Runtime ServiceSwitching::runtime() const {
  std::shared_lock lock(runtime_lock_);
  return runtime_;
}

// The caller must hold runtime_lock_ exclusively, since this reads runtime_ and may clear
// unsaved_. now_ is called under that lock, so a supplied clock must not call back into methods
// that take it.
void ServiceSwitching::save_locked() {
  if (!unsaved_) return;
  // A failed save is not the request's concern: the change stays in memory and the
  // next save writes it.
  if (serialize_switching_runtime(runtime_, data_dir_, now_()).ok()) unsaved_ = false;
}

}  // namespace tessary::gateway
