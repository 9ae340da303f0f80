/*
 * Merges managed Codex settings into a user's TOML text by three-way comparison, and tests whether
 * a document's service URLs lead to given origins. apply_codex_config_fields parses the current,
 * desired and base texts, judges each managed value before it edits anything, then changes the
 * parsed current document through the two setters and hands back its text. Comparisons run on JSON
 * forms, so formatting alone never causes a write or a refusal. The functions keep no state
 * between calls apart from constant name lists.
 */
#include "clients/codex/codex_toml.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "net/url_parts.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

const char *const kModelProviders = "model_providers";

// The library's own == finds 1 and 1.0 equal, so the types are compared first, and containers are
// walked here because == on a whole array or object would apply that looser rule to its elements.
// Signed and unsigned integers are different types too, so both sides must come from the same
// conversion.
bool same_json(const json &a, const json &b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      // With equal sizes, finding each key of `a` in `b` proves the key sets are the same; without
      // this test {x:1} would equal {x:1, y:2}.
      if (a.size() != b.size()) return false;
      for (const auto &[key, value] : a.items()) {
        auto other = b.find(key);
        if (other == b.end() || !same_json(value, *other)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// A missing item does not count as an empty table, so the cleanup at the end of the merge never
// removes a path that is not there. A standard table keeps its content in `members`, an inline one
// in `json`.
bool empty_table(const std::optional<TomlItem> &item) {
  if (!item) return false;
  if (item->kind == TomlItem::Kind::Table) return item->members.empty();
  return item->kind == TomlItem::Kind::Value && item->value_kind == TomlItem::ValueKind::InlineTable && item->json &&
         item->json->empty();
}

// The kind checks come before get<std::string>(), which throws on a JSON value of another type; a
// number or table under the key therefore reads as no string.
std::optional<std::string> string_value(const std::optional<TomlItem> &item) {
  if (!item || item->kind != TomlItem::Kind::Value || item->value_kind != TomlItem::ValueKind::String || !item->json) {
    return std::nullopt;
  }
  return item->json->get<std::string>();
}

// A missing, non-string or unparsable address gives nothing, and the two callers then use their
// origin list as it came.
std::optional<std::string> tessary_provider_origin(const TomlDocument &document) {
  auto url = string_value(toml_get_nested(document, "tessary", "base_url"));
  if (!url) return std::nullopt;
  auto parts = net::parse_url_parts(*url);
  if (!parts) return std::nullopt;
  return net::url_origin(*parts);
}

bool openai_urls_match(const TomlDocument &document, const std::vector<std::string> &origins) {
  return codex_url_matches_origins(document, "openai_base_url", origins) ||
         codex_url_matches_origins(document, "chatgpt_base_url", origins);
}

// The three-way test of one managed value: nothing to do, may be written, or refused.
enum class Merge { Skip, Write, Conflict };
// With base "a" and desired "b", a current "a" gives Write, "b" gives Skip and "c" gives Conflict.
// Absence is a value like the others: base "a", nothing desired and current "a" gives Write, which
// the setters carry out as a removal. The first test must stay first: where desired and base agree
// there is nothing to apply, so whatever the user has put there survives without a refusal.
Merge merge_value(const std::optional<TomlItem> &current, const std::optional<TomlItem> &desired,
                  const std::optional<TomlItem> &base) {
  if (toml_items_equal(desired, base)) return Merge::Skip;
  // A current value that already is the desired one stays as the user formatted it.
  if (toml_items_equal(current, desired)) return Merge::Skip;
  return toml_items_equal(current, base) ? Merge::Write : Merge::Conflict;
}

// A provider level in the way that is no table was put there by someone else.
Status provider_write(Status status) {
  // Only this error is translated; other failures keep their own message.
  if (!status.ok() && status.error() == kTomlLevelNotTable) return fail(kCodexProviderChangedOutside);
  return status;
}

}  // namespace

// The merge walks this list in order, so it also fixes the order in which new top-level keys are
// added. The reference stays valid because the list is a function-local static.
const std::vector<std::string> &codex_managed_fields() {
  static const std::vector<std::string> fields = {"model",
                                                  "model_provider",
                                                  "openai_base_url",
                                                  "chatgpt_base_url",
                                                  "model_context_window",
                                                  "model_catalog_json",
                                                  "web_search"};
  return fields;
}

// Both names also stand in codex_managed_fields(), so URL-only mode narrows the set of fields and
// adds none.
const std::vector<std::string> &codex_url_only_fields() {
  static const std::vector<std::string> fields = {"openai_base_url", "chatgpt_base_url"};
  return fields;
}

const std::vector<std::string> &codex_managed_providers() {
  static const std::vector<std::string> ids = {"openai", "tessary"};
  return ids;
}

const std::vector<std::string> &codex_managed_provider_keys() {
  static const std::vector<std::string> keys = {"name",
                                                "base_url",
                                                "wire_api",
                                                "experimental_bearer_token",
                                                "env_key",
                                                "env_key_instructions",
                                                "requires_openai_auth",
                                                "supports_websockets",
                                                "auth",
                                                "http_headers",
                                                "env_http_headers"};
  return keys;
}

Result<TomlDocument> parse_codex_toml(std::string_view text) {
  auto document = TomlDocument::parse(std::string(text));
  if (!document.ok()) return fail(kCodexTomlUnreadable);
  return document;
}

std::optional<TomlItem> toml_get_nested(const TomlDocument &document, std::string_view provider_id,
                                        std::string_view key) {
  return document.get({kModelProviders, std::string(provider_id), std::string(key)});
}

std::optional<std::string> first_present_key(const TomlItem &table, const std::vector<std::string_view> &names) {
  // The flag also vouches for a non-null `json`, which the lookup below dereferences.
  const bool is_inline =
      table.kind == TomlItem::Kind::Value && table.value_kind == TomlItem::ValueKind::InlineTable && table.json;
  if (table.kind != TomlItem::Kind::Table && !is_inline) return std::nullopt;
  for (const std::string_view name : names) {
    const bool present = is_inline ? base::json_member(*table.json, name) != nullptr
                                   : std::any_of(table.members.begin(), table.members.end(),
                                                 [&](const TomlMember &member) { return member.key == name; });
    if (present) return std::string(name);
  }
  return std::nullopt;
}

TomlItem toml_set_item_keep_decor(TomlItem new_item, const std::optional<TomlItem> &old_item) {
  // With no old item, or a table on either side, the new item keeps its own prefix and suffix.
  if (old_item && old_item->kind == TomlItem::Kind::Value && new_item.kind == TomlItem::Kind::Value) {
    new_item.prefix = old_item->prefix;
    new_item.suffix = old_item->suffix;
  }
  return new_item;
}

Status toml_set_table_item(TomlDocument &document, std::string_view key, const std::optional<TomlItem> &value) {
  const std::vector<std::string> path = {std::string(key)};
  // No value means removal. Otherwise the old item is read for its decoration while building the
  // argument, before set() replaces it.
  if (!value) return document.remove(path);
  return document.set(path, toml_set_item_keep_decor(*value, document.get(path)));
}

Status toml_set_model_provider_key(TomlDocument &document, std::string_view provider_id, std::string_view key,
                                   const std::optional<TomlItem> &value) {
  // set() can fail when a level on this path is not a table; the merge passes the status through
  // provider_write to turn that case into the message for an outside change.
  const std::vector<std::string> path = {kModelProviders, std::string(provider_id), std::string(key)};
  if (!value) return document.remove(path);
  return document.set(path, toml_set_item_keep_decor(*value, document.get(path)));
}

bool toml_items_equal(const std::optional<TomlItem> &a, const std::optional<TomlItem> &b) {
  const auto ja = toml_to_json(a), jb = toml_to_json(b);
  // Two missing items are equal and a missing one differs from a present one; this also keeps the
  // dereferences below off empty values.
  if (!ja || !jb) return !ja && !jb;
  return same_json(*ja, *jb);
}

Result<std::string> apply_codex_config_fields(std::string_view current_text, std::string_view desired_text,
                                              std::string_view base_text, bool url_only) {
  TSY_ASSIGN_OR_RETURN(auto current, parse_codex_toml(current_text));
  TSY_ASSIGN_OR_RETURN(auto base, parse_codex_toml(base_text));
  TSY_ASSIGN_OR_RETURN(auto desired, parse_codex_toml(desired_text));

  // The decision passes only collect names, so a conflict found late, even at the last provider
  // key, returns before the document has been edited. The values are fetched from `desired` again
  // when they are written.
  std::vector<std::string> fields;
  for (const std::string &field : url_only ? codex_url_only_fields() : codex_managed_fields()) {
    const std::vector<std::string> path = {field};
    switch (merge_value(current.get(path), desired.get(path), base.get(path))) {
      case Merge::Skip:
        break;
      case Merge::Write:
        fields.push_back(field);
        break;
      case Merge::Conflict:
        return fail(kCodexFieldChangedOutside);
    }
  }

  // In URL-only mode a service the user selected keeps its address in step with ours.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (url_only) {
    auto selected = string_value(desired.get({"model_provider"}));
    // The selection is read from the desired text. The two managed ids are left out because the
    // loop below already covers their base_url; handling them here as well would list the pair
    // twice.
    if (selected && *selected != "openai" && *selected != "tessary") {
      auto wanted = toml_get_nested(desired, *selected, "base_url");
      switch (merge_value(toml_get_nested(current, *selected, "base_url"), wanted,
                          toml_get_nested(base, *selected, "base_url"))) {
        case Merge::Skip:
          break;
        case Merge::Write:
          // A desired text without this address would mean removal, but for the user's own service
          // the current address is left in place.
          if (wanted) pairs.emplace_back(*selected, "base_url");
          break;
        case Merge::Conflict:
          return fail(kCodexProviderChangedOutside);
      }
    }
  }
  // Runs in both modes, since URL-only narrows just the top-level fields. Two ids with eleven keys
  // make 22 separate comparisons, so keys the user added to these entries are neither compared nor
  // changed.
  for (const std::string &id : codex_managed_providers()) {
    for (const std::string &key : codex_managed_provider_keys()) {
      switch (merge_value(toml_get_nested(current, id, key), toml_get_nested(desired, id, key),
                          toml_get_nested(base, id, key))) {
        case Merge::Skip:
          break;
        case Merge::Write:
          pairs.emplace_back(id, key);
          break;
        case Merge::Conflict:
          return fail(kCodexProviderChangedOutside);
      }
    }
  }

  // The edits go into the parsed current text, which is how unmanaged content is kept. From here
  // no conflict can arise, but a setter may still fail, and then the caller gets the error and no
  // half-edited text.
  TomlDocument &document = current;
  for (const std::string &field : fields) TSY_TRY(toml_set_table_item(document, field, desired.get({field})));
  for (const auto &[id, key] : pairs) {
    TSY_TRY(provider_write(toml_set_model_provider_key(document, id, key, toml_get_nested(desired, id, key))));
  }
  // Removing keys can leave a provider entry empty; it goes too unless the desired text has that
  // entry. This must run before the check of the parent: if tessary was the only entry,
  // model_providers becomes empty only once tessary is gone.
  for (const std::string &id : codex_managed_providers()) {
    const std::vector<std::string> path = {kModelProviders, id};
    if (!desired.get(path) && empty_table(document.get(path))) TSY_TRY(document.remove(path));
  }
  if (!desired.get({kModelProviders}) && empty_table(document.get({kModelProviders}))) {
    TSY_TRY(document.remove({kModelProviders}));
  }

  // Unchanged since we last wrote it: our own formatting wins.
  if (current_text == base_text) return std::string(desired_text);
  return document.text();
}

bool codex_url_matches_origins(const TomlDocument &document, std::string_view key,
                               const std::vector<std::string> &origins) {
  auto url = string_value(document.get({std::string(key)}));
  if (!url) return false;
  auto parts = net::parse_url_parts(*url);
  if (!parts || (parts->path != "/" && parts->path != "/v1")) return false;
  return std::find(origins.begin(), origins.end(), net::url_origin(*parts)) != origins.end();
}

bool codex_openai_url_targets_origins(const TomlDocument &document, std::vector<std::string> origins) {
  // The list is a copy, so the caller's stays whole. If the provider's own origin was the only
  // entry, the list is now empty and the answer is false.
  if (auto own = tessary_provider_origin(document)) std::erase(origins, *own);
  return openai_urls_match(document, origins);
}

bool codex_gateway_base_url(const TomlDocument &document, std::vector<std::string> origins) {
  // The counterpart of the function above: here the provider's own origin counts as a match even
  // when the caller did not list it.
  if (auto own = tessary_provider_origin(document)) origins.push_back(*own);
  return openai_urls_match(document, origins);
}

}  // namespace tessary::clients
