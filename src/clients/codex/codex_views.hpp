#pragma once
// Codex's own configuration and credential as they were before the application pointed
// Codex elsewhere: what the traffic Codex sends on its own account is forwarded with.
// Nothing here writes a file.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

// The credential text of Codex's auth.json: `tokens.access_token` when it is text (even
// empty: the ChatGPT login wins over a key beside it), else `OPENAI_API_KEY` when it is
// text, else "".
std::string codex_auth_token(const nlohmann::json &document);

// auth.json in the Codex home: nothing when missing; a read error is the reader's
// message and text that is not JSON the parser's.
Result<std::optional<nlohmann::json>> read_codex_auth_document(const ClientWiringState &state);

// `document` with the managed fields of `desired` put back where they still hold what
// `base` wrote (only the two URL fields with `url_only`); refuses where the user set a
// managed field to a third value.
Result<TomlDocument> codex_document_with_fields_back(const TomlDocument &document, std::string_view desired,
                                                     std::string_view base, bool url_only);

// Codex's config.toml (missing = empty) with the running gateway's takeover and then,
// while a connection is selected for Codex, the direct connection's changes taken back
// out, as codex-direct.json records them.
Result<TomlDocument> codex_config_without_takeover(const ClientWiringState &state);

}  // namespace tessary::clients
