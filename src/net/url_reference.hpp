#pragma once
// Resolving a URL reference (a redirect's Location) with the parser the HTTP client uses.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::net {

// `reference` (absolute, or relative as a Location header may give it) resolved against
// the absolute URL `base`; nothing when either does not parse.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace tessary::net
