#pragma once
// The field records an older generation kept about its edits to Claude Code's
// settings.json and Codex's config.toml, and putting them back. A field record:
//   {"format": "json-env" | "toml-string" | "toml-boolean", "key",
//    "sectionHeader" (Codex: "" for a top-level key, else a TOML table header line),
//    "writtenValue", "previous": {"present", "value"}, "removeSectionIfEmpty"?}
// A field returns to its earlier value only while it still holds exactly what was
// written; a field somebody changed since is left alone and reported as a conflict.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

// What applying a ledger's fields to a configuration text gave.
struct LegacyFieldResult {
  std::string text;  // the text to write; the current text when nothing changed
  std::vector<std::string> conflicts;
  // A key still points at the older proxy's address.
  bool unresolved_local = false;
  bool changed = false;
};

// The recorded earlier value (null when missing) when `previous.present` is true;
// nothing when the key did not exist.
std::optional<nlohmann::json> legacy_previous_value(const nlohmann::json &field);

// The table path the field's `sectionHeader` names, read by the TOML grammar itself.
Result<std::vector<std::string>> legacy_field_path(const nlohmann::json &field);

// The table (standard or inline) at `path` from the root; nothing when a key is missing
// or something else stands in the way. Nothing is created.
std::optional<TomlItem> toml_table_at_path(const TomlDocument &document, const std::vector<std::string> &path);

// Applies the fields to settings.json's text.
Result<LegacyFieldResult> apply_legacy_claude_fields(std::string_view current, const nlohmann::json &fields,
                                                     std::string_view written_local_url);
// Applies the fields to config.toml's text; untouched parts keep their layout.
Result<LegacyFieldResult> apply_legacy_codex_fields(std::string_view current, const nlohmann::json &fields,
                                                    std::string_view written_local_url);

}  // namespace tessary::clients
