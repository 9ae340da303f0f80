/*
 * Turns a URL and a token into the entry that pass-through requests are relayed with, or into one
 * shared refusal. A connection goes through the same checks as a client's own address, after its
 * API route suffix is cut off, and is never marked for prefix stripping. An empty token is
 * accepted.
 */
#include "gateway/passthrough_origin.hpp"

#include <optional>
#include <string>

#include "gateway/passthrough_rules.hpp"
#include "net/route_suffix.hpp"
#include "net/url_parts.hpp"

namespace tessary::gateway {

namespace {

// A token the application writes for subscription routes; it is no credential of any
// service.
constexpr std::string_view kLocalSubscriptionToken = "local-subscription";

Error unknown_upstream() { return fail(std::string(unknown_upstream_error())); }

}  // namespace

Result<OriginalUpstream> build_passthrough_origin(std::string_view url, std::string_view token, bool api_key,
                                                  bool client_own) {
  const std::optional<net::UrlParts> parts = net::parse_url_parts(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return unknown_upstream();
  if (parts->has_credentials || parts->has_query || parts->has_fragment) return unknown_upstream();
  if (token == kLocalSubscriptionToken) return unknown_upstream();
  OriginalUpstream origin;
  origin.base_url = std::string(url);
  origin.credential = std::string(token);
  origin.header_style = api_key;
  origin.strip_prefix = client_own;
  return origin;
}

Result<OriginalUpstream> connection_passthrough_origin(const store::Provider &connection) {
  if (!connection.subscription_account_id.empty()) return unknown_upstream();
  return build_passthrough_origin(net::strip_api_route_suffix(connection.base_url), connection.bearer_token,
                                  connection.adapter == "anthropic-messages", false);
}

}  // namespace tessary::gateway
