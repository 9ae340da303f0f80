#pragma once
// The few parts of an absolute URL callers check (scheme, host, credentials, port, path,
// query, fragment),
// read with the same URL parser the outgoing HTTP client uses.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets
  bool has_credentials = false;
  bool has_port = false;
  std::string path;    // "/" when the URL has none
  bool has_query = false;
  bool has_fragment = false;
};

// Nothing when `url` is not an absolute URL with a host.
std::optional<UrlParts> parse_url_parts(std::string_view url);

}  // namespace tessary::net
