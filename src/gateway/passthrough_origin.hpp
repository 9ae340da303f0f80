#pragma once
// Where a client's requests on paths that are not model APIs go while it runs through
// the gateway: the service it talked to before, as an original-upstream entry. Built
// from a client's own configuration or from a connection; an address the gateway could
// not safely relay to is refused with the unknown-upstream text.
#include <string_view>

#include "base/result.hpp"
#include "gateway/routing_snapshot.hpp"
#include "store/settings.hpp"

namespace tessary::gateway {

// `api_key`: the token travels as "x-api-key" rather than as a bearer token.
// `client_own`: the address is the client's own, which carries the client's API prefix,
// so one such prefix is taken off the request path. Refused unless the URL is http or
// https with a host and no user name, password, query or fragment, and for the token
// "local-subscription".
Result<OriginalUpstream> build_passthrough_origin(std::string_view url, std::string_view token, bool api_key,
                                                  bool client_own);

// A plain connection's origin: its base URL without the API route suffix and its
// bearer token (as "x-api-key" for the Messages adapter). A subscription connection has
// none.
Result<OriginalUpstream> connection_passthrough_origin(const store::Provider &connection);

}  // namespace tessary::gateway
