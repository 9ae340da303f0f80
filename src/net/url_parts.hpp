#pragma once
// The few parts of an absolute URL callers check (scheme, host, port, path, credentials,
// query, fragment), read with the same URL parser the outgoing HTTP client uses.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets
  std::string port;    // empty when absent or the scheme's default
  std::string path;    // "/" when the URL has none
  bool has_credentials = false;
  bool has_query = false;
  bool has_fragment = false;
};

// Nothing when `url` is not an absolute URL with a host.
std::optional<UrlParts> parse_url_parts(std::string_view url);
// The origin, "scheme://host[:port]" (IPv6 hosts in brackets, host in lower case); two
// URLs share an origin when these texts are equal.
std::string url_origin(const UrlParts &url);

}  // namespace tessary::net
