#pragma once
// Configured base URLs often carry the API route they were copied with; the gateway
// and the model-list fetch need the bare base.
#include <string>
#include <string_view>

namespace tessary::net {

// Removes trailing "/" characters, then at most one of the endings
// "/chat/completions", "/responses/compact", "/responses", "/messages" (first match in
// that order). Never fails.
std::string strip_api_route_suffix(std::string_view base_url);

}  // namespace tessary::net
