#pragma once
// How Tessary reads and edits Codex's config.toml: everything it does not own stays as
// the user wrote it. Reading the file and writing it back go through the state-file
// reader and the atomic writer; these helpers work on text and documents only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

// The top-level fields the gateway manages, and the two it manages in URL-only mode.
const std::vector<std::string> &codex_managed_fields();
const std::vector<std::string> &codex_url_only_fields();
// The provider entries under model_providers the gateway manages, and their keys.
const std::vector<std::string> &codex_managed_providers();
const std::vector<std::string> &codex_managed_provider_keys();

// The whole text as a document; an empty text is an empty document. Any syntax error
// gives kCodexTomlUnreadable (the parser's detail is not passed on).
Result<TomlDocument> parse_codex_toml(std::string_view text);

// The item at model_providers.<provider_id>.<key>; each level may be a standard or an
// inline table. Nothing is created.
std::optional<TomlItem> toml_get_nested(const TomlDocument &document, std::string_view provider_id,
                                        std::string_view key);

// The first of `names`, in their order, that the table (standard, dotted or inline)
// holds; nothing when it holds none of them or is not a table.
std::optional<std::string> first_present_key(const TomlItem &table, const std::vector<std::string_view> &names);

// The new item, carrying the old value's decoration (the spaces after '=', the
// trailing comment) when both are plain values.
TomlItem toml_set_item_keep_decor(TomlItem new_item, const std::optional<TomlItem> &old_item);

// Sets (or, with no item, removes) the top-level key. An existing value keeps its
// place, the comments above it and its trailing comment; a new key goes after the last
// top-level key.
Status toml_set_table_item(TomlDocument &document, std::string_view key, const std::optional<TomlItem> &value);

// Sets (or removes) model_providers.<provider_id>.<key> the same way. Missing levels
// become inline tables where they are first needed; existing standard or inline tables
// are used as they are.
Status toml_set_model_provider_key(TomlDocument &document, std::string_view provider_id, std::string_view key,
                                   const std::optional<TomlItem> &value);

// Equality of two items by their JSON forms (an integer never equals a float; no item
// equals no item). Formatting, comments and key order never count.
bool toml_items_equal(const std::optional<TomlItem> &a, const std::optional<TomlItem> &b);

// Re-applies the managed fields of `desired` onto `current`, where `base` is the text
// the managing component last wrote or saw; refuses when a managed field was changed
// outside to a third value. Answers the text to write.
Result<std::string> apply_codex_config_fields(std::string_view current, std::string_view desired, std::string_view base,
                                              bool url_only);

// True when the top-level string `key` is a URL whose origin is one of `origins` and
// whose path is empty, "/" or "/v1".
bool codex_url_matches_origins(const TomlDocument &document, std::string_view key,
                               const std::vector<std::string> &origins);

// True when openai_base_url or chatgpt_base_url points at one of `origins`, leaving
// out the origin of model_providers.tessary.base_url.
bool codex_openai_url_targets_origins(const TomlDocument &document, std::vector<std::string> origins);

// True when openai_base_url or chatgpt_base_url points at one of `origins` or at the
// origin of model_providers.tessary.base_url.
bool codex_gateway_base_url(const TomlDocument &document, std::vector<std::string> origins);

}  // namespace tessary::clients
