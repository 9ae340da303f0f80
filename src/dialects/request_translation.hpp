#pragma once
// Produces the body to send upstream, in the upstream's dialect, from a client request
// in the Responses form (or a Messages request from a Messages client), with the
// reasoning settings each service family understands.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"
#include "store/settings.hpp"

namespace tessary::dialects {

// `client_body` is the client's body as parsed (or the parse failure). The upstream
// label is "responses", "chat-completions" or "anthropic-messages"; the connection's
// base URL picks the reasoning profile. The converted tool catalogue is stored in
// `tools` (left empty for Responses upstreams). `upstream_model` and `data_dir` (the
// model-catalog context) serve Messages upstreams only: the model's cached
// capabilities tell its output limit. Answers the body to send or a refusal text.
Result<nlohmann::json> translate_request_for_upstream(const Result<nlohmann::json> &client_body,
                                                      bool client_speaks_messages, std::string_view upstream_protocol,
                                                      const store::Provider &connection,
                                                      std::optional<ToolCatalogue> &tools,
                                                      std::string_view upstream_model,
                                                      const std::filesystem::path &data_dir);

// The output limit a cached capability entry vouches for: "maxOutputTokens" when it is
// a non-zero unsigned integer taken from Codex or the public model catalog.
std::optional<std::uint64_t> trusted_output_limit(const nlohmann::json &capability_entry);

}  // namespace tessary::dialects
