#pragma once
// The few parts of an absolute URL the catalog and the gateway check (scheme, host,
// port, credentials), read with the same URL parser the outgoing HTTP client uses.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets
  std::string port;    // as written; "" when the URL names none
  bool has_credentials = false;
};

// Nothing when `url` is not an absolute URL with a host.
std::optional<UrlParts> parse_url_parts(std::string_view url);

// "scheme://host[:port]": the host in lower case (IPv6 in brackets), the port only when
// it is not the scheme's default. What may be shown of a URL without its path, query
// or user information.
std::string url_origin(const UrlParts &parts);

}  // namespace tessary::net
