#pragma once
// Which local addresses in Codex's config.toml are the application's own: the
// `tessary` resume alias while it points at a loopback gateway, and the origins a
// ledger adopted. An origin is "scheme://host[:port]".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clients/formats/toml_document.hpp"

namespace tessary::clients {

struct CodexDirectLedger;

// Exactly "127.0.0.1", "localhost", "::1" and "[::1]".
bool is_loopback_host(std::string_view host);

// The origin of model_providers.tessary.base_url when it is a loopback URL whose path
// ends in "/v1" or "/backend-api/codex".
std::optional<std::string> is_tessary_codex_base_url(const TomlDocument &document);

// The document's alias origin; with a ledger also the alias origin of its `before`
// text and its adopted loopback origins (path "/", no query or fragment); the direct
// service's own origin taken out. Sorted, without duplicates. A `before` that does not
// read as TOML is its message.
Result<std::vector<std::string>> codex_owned_origins(const TomlDocument &document, const CodexDirectLedger *ledger,
                                                     const std::optional<std::string> &direct_base_url);

// The `args` of model_providers.<provider_id>.auth hold "--native-auth-token": the
// authentication command is the application's own.
bool has_native_auth_token_arg(const TomlDocument &document, std::string_view provider_id);

// The one difference an earlier version's file may show: a non-empty bearer token with
// requires_openai_auth = false where the managed text had true.
bool legacy_codex_provider_key(const TomlDocument &current, const TomlDocument &managed, std::string_view provider_id);

}  // namespace tessary::clients
