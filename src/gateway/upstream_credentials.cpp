/*
 * Chooses the authorization value an upstream request carries and recognises ChatGPT-account
 * upstreams. The credential choice and the version-header test both rest on that one recognition,
 * so a change to its host test moves both.
 */
#include "gateway/upstream_credentials.hpp"

#include <algorithm>

#include "base/ascii_text.hpp"
#include "net/url_parts.hpp"

namespace tessary::gateway {

bool is_chatgpt_account_upstream(const RouteTarget &target) {
  if (!target.official || !target.oauth) return false;
  std::optional<net::UrlParts> parts = net::parse_url_parts(target.provider.base_url);
  return parts && base::lower_ascii(parts->host) == kChatGptHost;
}

std::optional<std::string> client_authorization_for_upstream(const RouteTarget &target,
                                                             std::string_view client_authorization,
                                                             const std::vector<std::string> &managed_credentials) {
  if (!client_authorization.empty() && target.official) {
    constexpr std::string_view kBearer = "Bearer ";
    const bool managed = client_authorization.starts_with(kBearer) &&
                         std::find(managed_credentials.begin(), managed_credentials.end(),
                                   client_authorization.substr(kBearer.size())) != managed_credentials.end();
    // A managed key bound for a ChatGPT account falls through to the target's own token below.
    // Sent to another official target, the same value goes out as the client wrote it.
    if (!(managed && is_chatgpt_account_upstream(target))) return std::string(client_authorization);
  }
  if (!target.provider.bearer_token.empty()) return "Bearer " + target.provider.bearer_token;
  return std::nullopt;
}

bool passes_version_header(const RouteTarget &target, std::string_view header_name) {
  return base::equals_ignoring_ascii_case(header_name, "version") && is_chatgpt_account_upstream(target);
}

}  // namespace tessary::gateway
