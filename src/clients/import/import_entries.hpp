#pragma once
// One connection or login found in another tool's files, as the import preview shows it:
// how each form of entry is read, and the checks every connection goes through (the key,
// the address, local proxies, subscription services, placeholders, coding plans).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/clients_messages.hpp"

namespace tessary::clients {

inline constexpr std::size_t kImportEntryLimit = 1000;

// A connection as an entry reader found it, before classification. `unsupported` is the
// reader's own reason when the entry cannot be imported at all.
struct ImportCandidate {
  std::string name;
  std::string base_url;
  std::string key;
  std::string adapter;  // "responses", "chat-completions" or "anthropic-messages"
  std::vector<std::string> models;
  bool paused = false;
  std::optional<std::string> unsupported;
};

struct ImportItem {
  std::string fingerprint;
  std::string name;
  std::string base_url;
  std::string adapter;
  std::string status;  // new, paused, existing, duplicate, needs-login, unsupported
  std::string reason;
  std::string account_kind;  // logins only
  // Kept for the apply step, never shown: the key, and the connection (Provider writer
  // form) or the registration the item would add.
  std::string key;
  nlohmann::json provider;
  nlohmann::json registration;
  // The JSON the preview answers with (without the key or what the apply step keeps).
  nlohmann::json to_json() const;
};

// Claude Code's settings form: `env` with ANTHROPIC_BASE_URL and a token.
ImportCandidate read_claude_env_entry(std::string name, const nlohmann::json &settings);
// Codex's TOML: the provider `model_provider` names (or `provider_id`), with a key from
// `auth` (Codex's auth.json form) when the table has none.
ImportCandidate read_codex_toml_entry(std::string name, std::string_view toml_text, const nlohmann::json &auth,
                                      std::string provider_id = {});
// The options form (`options.baseURL`, `options.apiKey`, `npm` or `apiFormat`).
ImportCandidate read_options_entry(std::string name, const nlohmann::json &entry);

// The Grok Build form (`api_key`, `api_backend`, `context_window`, a custom `model`).
ImportCandidate read_grok_build_entry(std::string name, const nlohmann::json &entry);
// OpenCode's newer form (`package`, `settings.baseURL`, `settings.apiKey`).
ImportCandidate read_package_entry(std::string name, const nlohmann::json &entry);

// Whether a key is a value written in the file, not a reference the client resolves
// at run time (an environment variable's name, "{env:…}", "{file:…}", "$…", "!command").
bool is_literal_secret(std::string_view key);

// Checks a connection and turns it into an item for `source`. `proxy_ports` are the
// ports CC Switch's own local proxy listens on.
ImportItem classify_import_candidate(std::string_view source, const ImportCandidate &candidate,
                                     const std::set<int> &proxy_ports);

// Same adapter, same base URL without trailing slashes, same key.
bool is_duplicate_import_entry(const ImportItem &a, const ImportItem &b);

}  // namespace tessary::clients
