#pragma once
// The checks and rewrites a request on a path that is not a model API passes before it
// is relayed to the client's original service: which service (the client key), whether
// the path is safe to append to that service's URL, whether the service is the gateway
// itself, the path as the service expects it, and which credentials may travel there.
// Each check either passes or gives the refusal to answer; none sends anything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "gateway/gateway_messages.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

// Why a request is not relayed: the status and the text of the gateway's error answer.
struct PassThroughRefusal {
  unsigned status = 0;
  std::string message;
};

// The text answered when no original service is known for a client.
std::string_view unknown_upstream_error();

// The client id and the rest of the path (without its leading "/") a request's path
// names, and the key of its original service: "@account" for Codex requests under
// "backend-api/" outside "backend-api/codex/", the client id otherwise.
struct PassThroughClient {
  std::string client;
  std::string rest;
  std::string key;
};
PassThroughClient pass_through_client(std::string_view path);

// The route the client's model requests take; null when the client is not traced.
RouteTargetPtr traced_route(const RoutingSnapshot &snapshot, std::string_view client);

// False for a path that begins with "//", holds a backslash, or has a segment that is
// "." or ".." once lower-cased with every "%2e" read as ".".
bool is_safe_pass_through_path(std::string_view path);

// True when the base URL points at this gateway: a loopback host and `gateway_port`
// (explicit, else the scheme's default). Nothing for a base URL that does not parse.
std::optional<bool> points_at_gateway(std::string_view base_url, std::uint16_t gateway_port);

// The request path ("/" + rest) as the original service expects it under its base URL.
std::string rewrite_pass_through_path(std::string path, const OriginalUpstream &upstream);

// The client may keep its own credentials: its model route is an official account
// login and the request goes to the same account service.
bool shares_account(const RouteTarget *route, const OriginalUpstream &upstream, std::string_view key);

// Applies the credential rules to the request's query and headers: refuses foreign
// credentials, or replaces the client's credential headers by the original service's.
std::optional<PassThroughRefusal> apply_pass_through_credentials(http::fields &headers, std::string_view query,
                                                                 const OriginalUpstream &upstream, bool account_sharing,
                                                                 const std::vector<std::string> &managed_credentials);

}  // namespace tessary::gateway
