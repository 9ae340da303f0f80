#pragma once
// What the path of a request says before its body is read: which client sent it (from
// the prefix the client was configured with) and whether it is a model-API call.
#include <string>
#include <string_view>

namespace tessary::gateway {

// The path prefixes a client is configured with (see parse_client_entry).
inline constexpr std::string_view kClaudeCodePrefix = "/_tsy/claude/";
inline constexpr std::string_view kClientsPrefix = "/clients/";

struct ClientEntry {
  std::string client;  // "claude", "codex" or the id after "/clients/"
  std::string rest;    // the path after the prefix, without its leading "/"
};

// "/_tsy/claude/" and "/claude-desktop/" mean Claude; "/clients/<id>/" names a client
// (the id is not checked here); anything else, "/clients/<id>" without a further "/"
// included, is Codex with every leading "/" removed.
ClientEntry parse_client_entry(std::string_view path);

// 1 to 64 ASCII letters, digits, "_" and "-", and none of the built-in route ids
// "claude", "codex", "claude-cli", "codex-cli".
bool is_model_client_id(std::string_view text);

// The model-API table, tested on "/" + the rest of the client entry. A GET on a
// Responses path is a model call only when it asks for a protocol upgrade.
bool is_model_api_call(std::string_view method, std::string_view path, bool has_upgrade);

// The client dialect a request path speaks, for answers written before the request is
// understood further: "anthropic-messages" for Messages and their token counts,
// "chat-completions", "gemini" for generate calls, "responses" for everything else.
std::string_view path_dialect_label(std::string_view path);

}  // namespace tessary::gateway
