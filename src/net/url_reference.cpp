/*
 * Resolves a reference by setting the URL of one libcurl handle twice, then reads the whole result
 * back as text.
 */
#include "net/url_reference.hpp"

#include <memory>

#include <curl/curl.h>

namespace tessary::net {

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string base_text(base);
  const std::string reference_text(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, reference_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char *value = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

}  // namespace tessary::net
