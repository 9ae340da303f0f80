/*
 * Splits an absolute URL into its parts and rebuilds the origin text from them. parse_url_parts
 * loads the text into a libcurl URL handle and reads it back part by part; url_origin works on the
 * resulting struct alone and puts back the brackets the parse took off an IPv6 host.
 */
#include "net/url_parts.hpp"

#include <memory>

#include <curl/curl.h>

#include "base/ascii_text.hpp"

namespace tessary::net {

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  // The flag admits schemes libcurl cannot transfer, so a successful parse says nothing about
  // which scheme it is.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // An absent part makes curl_url_get fail, which is how the has_ fields below are found.
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char *value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out = value;
    curl_free(value);
    return out;
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  if (parts.host.size() > 1 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  parts.path = part(CURLUPART_PATH).value_or("/");
  parts.has_credentials = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  parts.has_query = part(CURLUPART_QUERY).has_value();
  parts.has_fragment = part(CURLUPART_FRAGMENT).has_value();
  return parts;
}

std::string url_origin(const UrlParts &url) {
  std::string host = base::lower_ascii(url.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return url.scheme + "://" + host + (url.port.empty() ? "" : ":" + url.port);
}

}  // namespace tessary::net
