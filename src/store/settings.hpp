#pragma once
// The settings document `settings.json`: its members, defaults, reader and writer.
//
// Stored form: one JSON object, two-space indented, no trailing newline, keys sorted in
// ascending byte order at every level. Every member has a default, so missing keys take
// the value of `settings_default`. Keys that are not members are kept in `extras` and
// written back unchanged; the older spelling "traceWarningGb" is read as
// "traceWarningGB" and never written. When the older "providers" layout is present it
// is kept in step with the connections and selections on every write.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::store {

using JsonExtras = std::map<std::string, nlohmann::json>;

// One model-service connection. "subscriptionAccountId" and "accountLabel" are written
// only when not empty; unknown members stay in `extras`.
struct Provider {
  std::string id;
  std::string codex_provider_id;
  std::string display_name;
  std::string provider_preset;
  std::string base_url;
  std::string bearer_token;
  std::string subscription_account_id;
  std::string account_label;
  std::string adapter;  // "responses", "auto", "chat-completions", "anthropic-messages"
  std::string codex_api_format;
  std::string codex_model;
  std::uint64_t codex_context_window = 0;
  nlohmann::json claude_models;  // null unless set
  JsonExtras extras;
};

struct Settings {
  std::string theme = "day";
  std::optional<std::string> language;
  std::vector<Provider> connections;
  nlohmann::json selected = {{"codex", nullptr}, {"claude", nullptr}};
  double trace_warning_gb = 1.0;  // 0 means usage-only recording
  bool trace_auto_cleanup = true;
  nlohmann::json trace_appearance = {{"skin", "classic"},
                                     {"showThroughput", false},
                                     {"customImageFile", ""},
                                     {"customImageFit", "cover"},
                                     {"customImageOverlay", 42}};
  nlohmann::json claude_models = {{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}};
  nlohmann::json client_enabled = nlohmann::json::object();
  std::string trace_root;
  std::string log_root;
  std::string claude_config_dir;
  nlohmann::json codex_enhancements = {
      {"preserveOfficialLogin", true}, {"unifySessionHistory", false}, {"pendingHistoryRestore", false}};
  nlohmann::json codex_models = {{"official", ""}, {"officialContextWindow", 0}};
  nlohmann::json claude_desktop = {{"syncEnabled", false}};
  bool startup_enabled = false;
  bool automatic_updates = true;
  JsonExtras extras;
};

enum class SettingsKey {
  theme,
  language,
  connections,
  selected,
  trace_warning_gb,
  trace_auto_cleanup,
  trace_appearance,
  claude_models,
  client_enabled,
  trace_root,
  log_root,
  claude_config_dir,
  codex_enhancements,
  codex_models,
  claude_desktop,
  startup_enabled,
  automatic_updates,
  other
};
enum class ProviderKey {
  id,
  codex_provider_id,
  display_name,
  provider_preset,
  base_url,
  bearer_token,
  subscription_account_id,
  account_label,
  adapter,
  codex_api_format,
  codex_model,
  codex_context_window,
  claude_models,
  other
};

SettingsKey match_settings_key(std::string_view key);
ProviderKey match_provider_key(std::string_view key);

Settings settings_default();
Result<Settings> read_settings(const nlohmann::json &value);
nlohmann::json write_settings_value(const Settings &settings);
Result<Provider> read_provider(const nlohmann::json &value);
nlohmann::json write_provider(const Provider &provider);
// The text to store, with the older "providers" layout kept in step when present.
std::string render_settings_document(const Settings &settings);
// The older layout kept connections and selection under "providers". When `doc` has no
// "connections" but "providers" holds a "connections" array, copies it and
// "providers"."selected" (null when absent) to the top level; answers whether it did.
bool lift_older_connections(nlohmann::json &doc);

// The first connection with the id, or null.
const Provider *find_connection(const Settings &settings, std::string_view id);

// Usage-only recording: "traceWarningGB" is 0 or the extras' "traceUsageOnly" is true.
bool trace_usage_only(const Settings &settings);
// The detail budget in GiB (the trace store multiplies it by 2^30).
double trace_detail_limit_gb(const Settings &settings);
// "traceRoot" / "logRoot" when set, else <data root>/traces and <data root>/logs.
std::filesystem::path trace_root_dir(const std::filesystem::path &data_root, const Settings &settings);
std::filesystem::path log_root_dir(const std::filesystem::path &data_root, const Settings &settings);

}  // namespace tessary::store
