/*
 * Classifies requests by plain string tests on method and path, keeping no state.
 * parse_client_entry comes first and cuts off the client prefix; its remainder lacks the slash the
 * prefix consumed, so one has to be put back before is_model_api_call compares it with tables of
 * full paths. An id taken from a "/clients/" path is unchecked until is_model_client_id is asked.
 */
#include "gateway/client_entry.hpp"

#include <array>

namespace tessary::gateway {

namespace {

constexpr std::string_view kClaudeDesktopPrefix = "/claude-desktop/";

constexpr std::array<std::string_view, 3> kModelListPaths = {"/models", "/v1/models", "/v1beta/models"};
constexpr std::array<std::string_view, 3> kUpgradePaths = {"/responses", "/v1/responses",
                                                           "/backend-api/codex/responses"};
constexpr std::array<std::string_view, 14> kPostPaths = {"/responses",
                                                         "/v1/responses",
                                                         "/responses/compact",
                                                         "/v1/responses/compact",
                                                         "/backend-api/codex/responses",
                                                         "/backend-api/codex/responses/compact",
                                                         "/messages",
                                                         "/v1/messages",
                                                         "/anthropic/v1/messages",
                                                         "/messages/count_tokens",
                                                         "/v1/messages/count_tokens",
                                                         "/anthropic/v1/messages/count_tokens",
                                                         "/chat/completions",
                                                         "/v1/chat/completions"};
// A model name stands before the colon, so these are matched as endings, not as whole paths like
// the tables above.
constexpr std::array<std::string_view, 3> kGenerateSuffixes = {":generateContent", ":streamGenerateContent",
                                                               ":countTokens"};

template <std::size_t N>
bool is_listed_path(const std::array<std::string_view, N> &list, std::string_view path) {
  for (std::string_view entry : list)
    if (entry == path) return true;
  return false;
}

}  // namespace

ClientEntry parse_client_entry(std::string_view path) {
  // Only the prefix goes: a second slash after it stays in the rest, unlike in the Codex fallback
  // below.
  if (path.starts_with(kClaudeCodePrefix)) return {"claude", std::string(path.substr(kClaudeCodePrefix.size()))};
  if (path.starts_with(kClaudeDesktopPrefix)) return {"claude", std::string(path.substr(kClaudeDesktopPrefix.size()))};
  if (path.starts_with(kClientsPrefix)) {
    std::string_view remainder = path.substr(kClientsPrefix.size());
    const auto slash = remainder.find('/');
    // "/clients/acme/v1/messages" gives client "acme" and rest "v1/messages". With no second
    // slash, "/clients/acme" drops to the fallback and becomes Codex with rest "clients/acme".
    if (slash != std::string_view::npos)
      return {std::string(remainder.substr(0, slash)), std::string(remainder.substr(slash + 1))};
  }
  // A path that is empty or all slashes has no first character to find; substr at npos would
  // throw, so the rest is then the empty string.
  const auto first = path.find_first_not_of('/');
  return {"codex", std::string(first == std::string_view::npos ? std::string_view() : path.substr(first))};
}

bool is_model_client_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  // An id equal to a built-in one would be indistinguishable from the built-in client in
  // ClientEntry::client.
  return text != "claude" && text != "codex" && text != "claude-cli" && text != "codex-cli";
}

bool is_model_api_call(std::string_view method, std::string_view path, bool has_upgrade) {
  if (method == "GET")
    return is_listed_path(kModelListPaths, path) || (has_upgrade && is_listed_path(kUpgradePaths, path));
  if (method != "POST") return false;
  if (is_listed_path(kPostPaths, path)) return true;
  // Generate calls need both a models prefix and a known ending: "/v1beta/models/m1:countTokens"
  // passes, while "/v1beta/models/m1" does not.
  if (!path.starts_with("/v1beta/models/") && !path.starts_with("/v1/models/")) return false;
  for (std::string_view suffix : kGenerateSuffixes)
    if (path.ends_with(suffix)) return true;
  return false;
}

std::string_view path_dialect_label(std::string_view path) {
  // Tests endings, so the bare, "/v1" and "/anthropic/v1" forms all match.
  if (path.ends_with("/messages") || path.ends_with("/messages/count_tokens")) return "anthropic-messages";
  if (path.ends_with("/chat/completions")) return "chat-completions";
  if (path.find("/models/") != std::string_view::npos &&
      (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent")))
    return "gemini";
  return "responses";
}

}  // namespace tessary::gateway
