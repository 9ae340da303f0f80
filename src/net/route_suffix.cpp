/*
 * Reduces a configured URL to its base, so that "host/v1/messages/" becomes "host/v1".
 */
#include "net/route_suffix.hpp"

#include <array>

namespace tessary::net {

std::string strip_api_route_suffix(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kRouteSuffixes = {"/chat/completions", "/responses/compact",
                                                                     "/responses", "/messages"};
  for (std::string_view suffix : kRouteSuffixes) {
    if (base_url.ends_with(suffix)) {
      base_url.remove_suffix(suffix.size());
      // Stopping here keeps the removal to one ending: "/messages/responses" loses "/responses"
      // and keeps "/messages".
      break;
    }
  }
  return std::string(base_url);
}

}  // namespace tessary::net
