/*
 * Converts the settings document to Settings and back without losing members it does not know.
 * Reading maps each key through a table to an enum value and passes the member to a reader for
 * that key; unknown members are kept as extras and merged back on writing, where they cannot
 * replace a known one. Documents that carry an older "providers" object are served both ways:
 * lift_older_connections copies its lists to the top level and so has to run before read_settings,
 * and render_settings_document refreshes that object on each save. The remaining functions answer
 * questions about a Settings value, with fallbacks for unset fields.
 */
#include "store/settings.hpp"

#include <array>
#include <bitset>
#include <cmath>

#include "base/json_text.hpp"
#include "store/store_messages.hpp"

namespace tessary::store {
namespace {

using nlohmann::json;

// The position in the table is cast to SettingsKey and back, so its order must match the enum. A
// key inserted here in the middle needs the same place there, or every later key would fill the
// wrong field.
constexpr std::array<std::string_view, 17> kSettingsKeys = {"theme",
                                                            "language",
                                                            "connections",
                                                            "selected",
                                                            "traceWarningGB",
                                                            "traceAutoCleanup",
                                                            "traceAppearance",
                                                            "claudeModels",
                                                            "clientEnabled",
                                                            "traceRoot",
                                                            "logRoot",
                                                            "claudeConfigDir",
                                                            "codexEnhancements",
                                                            "codexModels",
                                                            "claudeDesktop",
                                                            "startupEnabled",
                                                            "automaticUpdates"};
// An older spelling of traceWarningGB that fills the same field. The writer knows just the newer
// one, so a document with traceWarningGb comes out with traceWarningGB after a save.
constexpr std::string_view kOlderTraceWarningKey = "traceWarningGb";

// Tied to the order of ProviderKey in the same way as the table above.
constexpr std::array<std::string_view, 13> kProviderKeys = {
    "id",          "codexProviderId",       "displayName",  "providerPreset", "baseUrl",
    "bearerToken", "subscriptionAccountId", "accountLabel", "adapter",        "codexApiFormat",
    "codexModel",  "codexContextWindow",    "claudeModels"};

// How the reader names a value in its type errors.
std::string describe(const json &v) {
  // Scalars are shown with their value, so the number 5 where text is expected reads "integer `5`,
  // expected a string". Arrays and objects are named by kind alone, which keeps the message short
  // however large they are.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error type_error(const json &v, std::string_view expected) {
  return fail(kSettingsInvalidTypePrefix + describe(v) + ", expected " + std::string(expected));
}

Status read_string(const json &v, std::string &out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_bool(const json &v, bool &out) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_u64(const json &v, std::uint64_t &out) {
  // This test has to come first, because is_number_integer is also true for unsigned values: one
  // above the signed 64-bit range would turn negative in the branch below and be refused. That
  // branch serves non-negative numbers held as signed, as when the JSON was built in code. -1 is
  // reported as an invalid value, 1.5 as a wrong type.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return {};
  }
  if (v.is_number_integer()) return fail(kSettingsInvalidValuePrefix + describe(v) + ", expected u64");
  return type_error(v, "u64");
}

// Texts, flags and numbers are checked for type here. Members held as raw JSON, such as selected
// or claudeModels, are taken in whatever shape they have, so code that uses them has to test the
// shape itself.
Status read_settings_member(SettingsKey key, const json &v, Settings &s) {
  switch (key) {
    case SettingsKey::theme:
      return read_string(v, s.theme);
    case SettingsKey::language:
      // null means that no language is set, and write_settings_value writes it back as null.
      if (v.is_null()) {
        s.language.reset();
        return {};
      }
      // read_string needs a string to write into. If it fails, the empty text left here does not
      // matter, because read_settings returns the error and drops the whole value.
      s.language.emplace();
      return read_string(v, *s.language);
    case SettingsKey::connections:
      if (!v.is_array()) return type_error(v, "a sequence");
      s.connections.clear();
      for (const auto &element : v) {
        // One unreadable connection fails the whole settings document; it is not skipped.
        TSY_ASSIGN_OR_RETURN(auto provider, read_provider(element));
        s.connections.push_back(std::move(provider));
      }
      return {};
    case SettingsKey::selected:
      s.selected = v;
      return {};
    case SettingsKey::trace_warning_gb:
      // Whole numbers are accepted as well, and there is no range check: zero and negative values
      // get through and are dealt with by trace_usage_only and trace_detail_limit_gb.
      if (!v.is_number()) return type_error(v, "f64");
      s.trace_warning_gb = v.get<double>();
      return {};
    case SettingsKey::trace_auto_cleanup:
      return read_bool(v, s.trace_auto_cleanup);
    case SettingsKey::trace_appearance:
      s.trace_appearance = v;
      return {};
    case SettingsKey::claude_models:
      s.claude_models = v;
      return {};
    case SettingsKey::client_enabled:
      s.client_enabled = v;
      return {};
    case SettingsKey::trace_root:
      return read_string(v, s.trace_root);
    case SettingsKey::log_root:
      return read_string(v, s.log_root);
    case SettingsKey::claude_config_dir:
      return read_string(v, s.claude_config_dir);
    case SettingsKey::codex_enhancements:
      s.codex_enhancements = v;
      return {};
    case SettingsKey::codex_models:
      s.codex_models = v;
      return {};
    case SettingsKey::claude_desktop:
      s.claude_desktop = v;
      return {};
    case SettingsKey::startup_enabled:
      return read_bool(v, s.startup_enabled);
    case SettingsKey::automatic_updates:
      return read_bool(v, s.automatic_updates);
    // read_settings puts unknown keys aside before calling, so this case does not arise from
    // there. Having no default label lets the compiler warn when a new enum value has no case.
    case SettingsKey::other:
      break;
  }
  return {};
}

Status read_provider_member(ProviderKey key, const json &v, Provider &p) {
  switch (key) {
    case ProviderKey::id:
      return read_string(v, p.id);
    case ProviderKey::codex_provider_id:
      return read_string(v, p.codex_provider_id);
    case ProviderKey::display_name:
      return read_string(v, p.display_name);
    case ProviderKey::provider_preset:
      return read_string(v, p.provider_preset);
    case ProviderKey::base_url:
      return read_string(v, p.base_url);
    case ProviderKey::bearer_token:
      return read_string(v, p.bearer_token);
    case ProviderKey::subscription_account_id:
      return read_string(v, p.subscription_account_id);
    case ProviderKey::account_label:
      return read_string(v, p.account_label);
    case ProviderKey::adapter:
      return read_string(v, p.adapter);
    case ProviderKey::codex_api_format:
      return read_string(v, p.codex_api_format);
    case ProviderKey::codex_model:
      return read_string(v, p.codex_model);
    case ProviderKey::codex_context_window:
      return read_u64(v, p.codex_context_window);
    case ProviderKey::claude_models:
      p.claude_models = v;
      return {};
    case ProviderKey::other:
      break;
  }
  return {};
}

// Extras go into the same object; a member of the document always wins.
void merge_extras(json &object, const JsonExtras &extras) {
  for (const auto &[key, value] : extras)
    if (!object.contains(key)) object[key] = value;
}

// The last non-null selection per client, for the older layout.
json remembered_selection(const Settings &s) {
  // Starts from the remembered choice, or from the current one if none is stored, and lays each
  // non-null current choice over it. Remembered {"codex":"a","claude":"b"} with selected
  // {"codex":"c","claude":null} gives {"codex":"c","claude":"b"}.
  auto remembered = s.extras.find("rememberedProviderIds");
  json copy = remembered != s.extras.end() ? remembered->second : s.selected;
  for (const char *client : {"codex", "claude"}) {
    if (!s.selected.is_object()) break;
    auto chosen = s.selected.find(client);
    if (chosen == s.selected.end() || chosen->is_null()) continue;
    // Indexing by key throws on JSON that is neither an object nor null, so another shape gives
    // way to an empty object, but only once there is a choice to store.
    if (!copy.is_object()) copy = json::object();
    copy[client] = *chosen;
  }
  return copy;
}

}  // namespace

SettingsKey match_settings_key(std::string_view key) {
  if (key == kOlderTraceWarningKey) return SettingsKey::trace_warning_gb;
  for (std::size_t i = 0; i < kSettingsKeys.size(); ++i)
    if (kSettingsKeys[i] == key) return static_cast<SettingsKey>(i);
  return SettingsKey::other;
}

ProviderKey match_provider_key(std::string_view key) {
  for (std::size_t i = 0; i < kProviderKeys.size(); ++i)
    if (kProviderKeys[i] == key) return static_cast<ProviderKey>(i);
  return ProviderKey::other;
}

Settings settings_default() { return Settings{}; }

Result<Settings> read_settings(const json &value) {
  if (!value.is_object()) return type_error(value, "struct Settings");
  // Starting from the defaults means that a key missing from the document is no error and keeps
  // its default.
  Settings s = settings_default();
  std::bitset<kSettingsKeys.size()> seen;
  for (const auto &[key, member] : value.items()) {
    const SettingsKey k = match_settings_key(key);
    if (k == SettingsKey::other) {
      s.extras[key] = member;
      continue;
    }
    const auto index = static_cast<std::size_t>(k);
    // A parsed JSON object holds each key once, so what can collide here is the two spellings of
    // the trace warning. Giving both is refused, so that neither silently wins; the message names
    // the newer one.
    if (seen.test(index)) return fail(kSettingsDuplicateFieldPrefix + std::string(kSettingsKeys[index]) + "`");
    seen.set(index);
    // Members are visited in sorted key order, so of several bad ones the same is reported
    // wherever they stand in the file.
    TSY_TRY(read_settings_member(k, member, s));
  }
  return s;
}

Result<Provider> read_provider(const json &value) {
  if (!value.is_object()) return type_error(value, "struct Provider");
  Provider p;
  for (const auto &[key, member] : value.items()) {
    const ProviderKey k = match_provider_key(key);
    // No check for repeats is needed: provider keys have a single spelling, and the object cannot
    // hold one key twice.
    if (k == ProviderKey::other)
      p.extras[key] = member;
    else
      TSY_TRY(read_provider_member(k, member, p));
  }
  return p;
}

json write_provider(const Provider &p) {
  json out = json::object();
  out["id"] = p.id;
  out["codexProviderId"] = p.codex_provider_id;
  out["displayName"] = p.display_name;
  out["providerPreset"] = p.provider_preset;
  out["baseUrl"] = p.base_url;
  out["bearerToken"] = p.bearer_token;
  // These two members are left out when empty; the other texts are written even if empty.
  if (!p.subscription_account_id.empty()) out["subscriptionAccountId"] = p.subscription_account_id;
  if (!p.account_label.empty()) out["accountLabel"] = p.account_label;
  out["adapter"] = p.adapter;
  out["codexApiFormat"] = p.codex_api_format;
  out["codexModel"] = p.codex_model;
  out["codexContextWindow"] = p.codex_context_window;
  out["claudeModels"] = p.claude_models;
  merge_extras(out, p.extras);
  return out;
}

json write_settings_value(const Settings &s) {
  json out = json::object();
  out["theme"] = s.theme;
  out["language"] = s.language ? json(*s.language) : json(nullptr);
  json connections = json::array();
  for (const auto &p : s.connections) connections.push_back(write_provider(p));
  out["connections"] = std::move(connections);
  out["selected"] = s.selected;
  out["traceWarningGB"] = s.trace_warning_gb;
  out["traceAutoCleanup"] = s.trace_auto_cleanup;
  out["traceAppearance"] = s.trace_appearance;
  out["claudeModels"] = s.claude_models;
  out["clientEnabled"] = s.client_enabled;
  out["traceRoot"] = s.trace_root;
  out["logRoot"] = s.log_root;
  out["claudeConfigDir"] = s.claude_config_dir;
  out["codexEnhancements"] = s.codex_enhancements;
  out["codexModels"] = s.codex_models;
  out["claudeDesktop"] = s.claude_desktop;
  out["startupEnabled"] = s.startup_enabled;
  out["automaticUpdates"] = s.automatic_updates;
  // Has to come after the known members, since it fills only keys that are still missing.
  merge_extras(out, s.extras);
  return out;
}

std::string render_settings_document(const Settings &s) {
  json doc = write_settings_value(s);
  // "providers" is not a known key, so it is present only if the document that was read had it and
  // it came through the extras. A document without the older layout does not gain one here.
  if (doc.contains("providers")) {
    json selected = remembered_selection(s);
    json &providers = doc["providers"];
    // An existing object keeps its other members and has the four below overwritten; any other
    // shape is replaced.
    if (!providers.is_object()) providers = json::object();
    providers["version"] = 1;
    providers["identityVersion"] = 2;
    // A copy of the list just written at the top level, so both layouts hold the same connections
    // after each save.
    providers["connections"] = doc["connections"];
    providers["selected"] = std::move(selected);
  }
  return base::stored_json(doc);
}

bool trace_usage_only(const Settings &s) {
  // A limit of zero means usage only, whatever the flag says.
  if (s.trace_warning_gb == 0) return true;
  auto flag = s.extras.find("traceUsageOnly");
  // Only a real true counts: the text "true" or the number 1 reads as false. The type test also
  // protects get, which throws on another type.
  return flag != s.extras.end() && flag->second.is_boolean() && flag->second.get<bool>();
}

// Gives a limit above zero even while the stored one is switched off: with trace_warning_gb 0 and
// traceDetailLimitGB 5 the answer is 5, and with nothing usable remembered it is 1.
double trace_detail_limit_gb(const Settings &s) {
  if (s.trace_warning_gb > 0) return s.trace_warning_gb;
  auto remembered = s.extras.find("traceDetailLimitGB");
  if (remembered != s.extras.end() && remembered->second.is_number()) {
    const double gb = remembered->second.get<double>();
    if (std::isfinite(gb) && gb > 0) return gb;
  }
  return 1.0;
}

std::filesystem::path trace_root_dir(const std::filesystem::path &data_root, const Settings &s) {
  // A configured path is used as it is; a relative one is not joined to the data root.
  // log_root_dir works the same way.
  return s.trace_root.empty() ? data_root / "traces" : std::filesystem::path(s.trace_root);
}

std::filesystem::path log_root_dir(const std::filesystem::path &data_root, const Settings &s) {
  return s.log_root.empty() ? data_root / "logs" : std::filesystem::path(s.log_root);
}

bool lift_older_connections(nlohmann::json &doc) {
  auto providers = doc.find("providers");
  // A top-level connections member of any shape blocks the lift, so newer data is not overwritten.
  // A document that is no object ends here too, since find and contains match nothing in it.
  if (doc.contains("connections") || providers == doc.end() || !providers->is_object() ||
      !providers->contains("connections") || !(*providers)["connections"].is_array()) {
    return false;
  }
  // Both values are copied out before the document is written to, so the writes cannot disturb the
  // object they come from. The older object itself stays, which is what makes
  // render_settings_document keep it up to date.
  nlohmann::json lifted_connections = (*providers)["connections"];
  // A missing selection becomes null, and the result replaces a selected member already at the top
  // level.
  nlohmann::json lifted_selected = providers->value("selected", nlohmann::json(nullptr));
  doc["connections"] = std::move(lifted_connections);
  doc["selected"] = std::move(lifted_selected);
  return true;
}

// The pointer leads into settings.connections, so it holds only while that list lives and is not
// changed. Reading does not refuse equal ids; the first match is returned, and null when there is
// none.
const Provider *find_connection(const Settings &settings, std::string_view id) {
  for (const Provider &connection : settings.connections)
    if (connection.id == id) return &connection;
  return nullptr;
}

}  // namespace tessary::store
