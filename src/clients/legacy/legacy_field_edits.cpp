/*
 * Puts back settings an earlier version changed, working on the text of a Claude JSON or Codex
 * TOML file and returning the new text without writing it. Each recorded field is compared three
 * ways: a value equal to the written one is replaced by the previous one, a value equal to the
 * previous one is left alone, and anything else is reported as a conflict. Afterwards both entry
 * points also report whether the result still names the local address that was written. An
 * unfamiliar field fails the whole call, so no partly restored text comes back.
 */
#include "clients/legacy/legacy_field_edits.hpp"

#include <algorithm>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/loopback_address.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using Value = std::optional<json>;

constexpr std::string_view kProbeKey = "__native_field_probe";
// The bound itself is refused: a path of eight keys passes and one of nine fails.
constexpr std::size_t kMaxPathKeys = 9;
constexpr const char *kClaudeKey = "ANTHROPIC_BASE_URL";

const std::vector<std::string_view> &top_level_keys() {
  static const std::vector<std::string_view> keys = {"model_provider", "openai_base_url", "chatgpt_base_url"};
  return keys;
}

bool listed(const std::vector<std::string_view> &list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

bool is_provider_key(std::string_view key) {
  const auto &keys = codex_managed_provider_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A field without writtenValue gives no value, which equals a key missing from the file. A
// recorded null stays distinct from that.
Value written_value(const json &field) {
  const json *written = base::json_member(field, "writtenValue");
  return written ? Value(*written) : Value();
}

bool is_table(const TomlItem &item) {
  return item.kind == TomlItem::Kind::Table ||
         (item.kind == TomlItem::Kind::Value && item.value_kind == TomlItem::ValueKind::InlineTable);
}

// On success path is left holding the keys that lead to the probe. On failure each pushed key is
// popped again, so the caller's path is unchanged.
bool find_probe_in_json(const json &object, std::vector<std::string> &path) {
  for (const auto &[key, value] : object.items()) {
    if (key == kProbeKey) return true;
    if (!value.is_object()) continue;
    path.push_back(key);
    if (find_probe_in_json(value, path)) return true;
    path.pop_back();
  }
  return false;
}

// Depth first, in document order, through standard and inline tables.
bool find_probe(const TomlItem &table, std::vector<std::string> &path) {
  for (const TomlMember &member : table.members) {
    if (member.key == kProbeKey) return true;
    if (member.item.kind == TomlItem::Kind::Table) {
      path.push_back(member.key);
      if (find_probe(member.item, path)) return true;
      path.pop_back();
    } else if (is_table(member.item) && member.item.json && member.item.json->is_object()) {
      // An inline table keeps its content as JSON and not as members, hence the separate search.
      path.push_back(member.key);
      if (find_probe_in_json(*member.item.json, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// Limits what a ledger can make this code edit: the three listed keys at the root, or a managed
// key exactly one level below model_providers. A path such as profiles.x is refused whatever the
// key.
bool is_permitted(const std::vector<std::string> &path, std::string_view key, std::string_view format) {
  if (format != "toml-string" && format != "toml-boolean") return false;
  if (path.empty()) return listed(top_level_keys(), key);
  return path.size() == 2 && path[0] == "model_providers" && is_provider_key(key);
}

std::vector<std::string> with_key(std::vector<std::string> path, std::string_view key) {
  path.emplace_back(key);
  return path;
}

// The earlier value as an item of the field's format.
Result<TomlItem> previous_item(const json &previous, std::string_view format) {
  // The recorded type has to match the format: true in a "toml-string" field is an error and is
  // not converted.
  if (previous.is_boolean() && format == "toml-boolean") return *toml_value_from_json(previous);
  if (previous.is_string() && format == "toml-string") return *toml_value_from_json(previous);
  return fail(kLegacyPreviousValueInvalid);
}

Status restore_codex_field(TomlDocument &document, const json &field, std::vector<std::string> &conflicts) {
  TSY_ASSIGN_OR_RETURN(auto path, legacy_field_path(field));
  const std::string key(base::json_text_member(field, "key"));
  const std::string_view format = base::json_text_member(field, "format");
  if (!is_permitted(path, key, format)) return fail(kLegacyUnknownCodexField);

  const auto table = toml_table_at_path(document, path);
  std::optional<TomlItem> item;
  if (table) item = document.get(with_key(path, key));
  const Value current = toml_to_json(item);
  const Value previous = legacy_previous_value(field);
  // Tested before the conflict check, so a field whose written and previous values are equal never
  // counts as a conflict.
  if (current == written_value(field)) {
    if (!previous) return document.remove(with_key(path, key));
    TSY_ASSIGN_OR_RETURN(auto restored, previous_item(*previous, format));
    return document.set(with_key(path, key), toml_set_item_keep_decor(std::move(restored), item));
  }
  // The label joins header and key: "[model_providers.x]" and "base_url" give
  // "[model_providers.x].base_url", and a root key gets just a leading dot.
  if (current != previous) conflicts.push_back(std::string(base::json_text_member(field, "sectionHeader")) + "." + key);
  return ok_status();
}

bool table_is_empty(const TomlItem &table) {
  if (table.kind == TomlItem::Kind::Table) return table.members.empty();
  return !table.json || table.json->empty();
}

// Any of the keys that may carry the proxy's address still names its socket.
bool codex_points_at(const TomlDocument &document, std::string_view written_local_url) {
  for (const char *key : {"openai_base_url", "chatgpt_base_url"}) {
    const Value value = toml_to_json(document.get({key}));
    if (value && same_loopback_address(*value, written_local_url)) return true;
  }
  // Looks at all providers in the file, including ones no recorded field mentions.
  const Value providers = toml_to_json(document.get({"model_providers"}));
  if (!providers || !providers->is_object()) return false;
  for (const auto &[id, provider] : providers->items())
    if (same_loopback_address(base::json_member_or_null(provider, "base_url"), written_local_url)) return true;
  return false;
}

}  // namespace

std::optional<json> legacy_previous_value(const json &field) {
  const json &previous = base::json_member_or_null(field, "previous");
  // Nothing is returned unless present is JSON true, and the caller then removes the key.
  if (base::json_member_or_null(previous, "present") != true) return std::nullopt;
  return base::json_member_or_null(previous, "value");
}

Result<std::vector<std::string>> legacy_field_path(const json &field) {
  const std::string header(base::json_text_member(field, "sectionHeader"));
  if (header.empty()) return std::vector<std::string>{};
  // Letting the TOML parser read the header handles quoting: [model_providers."a.b"] gives the two
  // keys model_providers and a.b, where splitting at dots would give three.
  TSY_ASSIGN_OR_RETURN(auto probe, parse_codex_toml(header + "\n" + std::string(kProbeKey) + " = true\n"));
  std::vector<std::string> path;
  if (!find_probe(probe.root(), path) || path.size() >= kMaxPathKeys) return fail(kLegacyFieldPathInvalid);
  return path;
}

// The result is a separate item, so edits have to go through the document.
std::optional<TomlItem> toml_table_at_path(const TomlDocument &document, const std::vector<std::string> &path) {
  if (path.empty()) return document.root();
  auto item = document.get(path);
  if (!item || !is_table(*item)) return std::nullopt;
  // Every level before the last was a table too, or `get` would have found nothing.
  return item;
}

Result<LegacyFieldResult> apply_legacy_claude_fields(std::string_view current, const json &fields,
                                                     std::string_view written_local_url) {
  auto root = base::try_parse_json(current);
  if (!root) return fail(kLegacyClaudeConfigUnparsable);
  const json *env_member = base::json_member(*root, "env");
  if (!root->is_object() || (env_member != nullptr && !env_member->is_object())) return fail(kLegacyClaudeEnvChanged);
  // An env added here just gives the loop something to work on. If it is still empty at the end it
  // is erased again.
  if (env_member == nullptr) (*root)["env"] = json::object();
  json &env = (*root)["env"];

  LegacyFieldResult out;
  for (const json &field : fields) {
    if (base::json_member_or_null(field, "format") != "json-env" ||
        base::json_member_or_null(field, "key") != kClaudeKey)
      return fail(kLegacyClaudeUnknownField);
    const json *present = base::json_member(env, kClaudeKey);
    const Value now = present ? Value(*present) : Value();
    const Value previous = legacy_previous_value(field);
    // A repeat of the same field finds the previous value already in place and is no conflict.
    if (now == written_value(field)) {
      if (previous) {
        env[kClaudeKey] = *previous;
      } else {
        env.erase(kClaudeKey);
      }
      out.changed = true;
    } else if (now != previous) {
      out.conflicts.emplace_back(kClaudeKey);
    }
  }
  // Has to come before the erase below, which would leave env referring to a removed member.
  out.unresolved_local = same_loopback_address(base::json_member_or_null(env, kClaudeKey), written_local_url);
  if (env.empty()) root->erase("env");
  // Without a restored field the input comes back byte for byte, so its layout survives.
  out.text = out.changed ? base::stored_json(*root) + "\n" : std::string(current);
  return out;
}

Result<LegacyFieldResult> apply_legacy_codex_fields(std::string_view current, const json &fields,
                                                    std::string_view written_local_url) {
  TSY_ASSIGN_OR_RETURN(auto document, parse_codex_toml(current));
  LegacyFieldResult out;
  for (const json &field : fields) TSY_TRY(restore_codex_field(document, field, out.conflicts));
  // A second pass, because several fields can share a section and it is known to be empty only
  // after all of them are restored. A section already removed for one field is simply not found
  // for the next.
  for (const json &field : fields) {
    if (base::json_member_or_null(field, "removeSectionIfEmpty") != true) continue;
    TSY_ASSIGN_OR_RETURN(auto path, legacy_field_path(field));
    // An empty path is the document root, which cannot be removed as a section.
    if (path.empty()) continue;
    const auto table = toml_table_at_path(document, path);
    if (table && table_is_empty(*table)) TSY_TRY(document.remove(path));
  }
  out.unresolved_local = codex_points_at(document, written_local_url);
  // Compares texts, so a restore that yields the same text does not count as a change.
  out.changed = document.text() != current;
  out.text = out.changed ? document.text() : std::string(current);
  return out;
}

}  // namespace tessary::clients
