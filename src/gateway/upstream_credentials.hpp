#pragma once
// Which client credentials may travel to a model upstream. A client's own
// "authorization" reaches only an official upstream (one that takes the client's own
// login); every other upstream gets the connection's key. A ChatGPT-account upstream
// never gets one of the gateway's managed keys in place of the client's login.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

// The host of the ChatGPT web service; a ChatGPT-account upstream has exactly this host.
inline constexpr std::string_view kChatGptHost = "chatgpt.com";

// Both switches set and the base URL's host exactly the ChatGPT host; false for a base
// URL that does not parse.
bool is_chatgpt_account_upstream(const RouteTarget &target);

// The upstream "authorization" value: the client's own (when it sent one and the target
// is official, unless it is "Bearer " + a managed credential going to a ChatGPT-account
// upstream), else "Bearer " + the target's token, else none.
std::optional<std::string> client_authorization_for_upstream(const RouteTarget &target,
                                                             std::string_view client_authorization,
                                                             const std::vector<std::string> &managed_credentials);

// True for the header "version" (any case) on a ChatGPT-account upstream, which refuses it.
bool passes_version_header(const RouteTarget &target, std::string_view header_name);

}  // namespace tessary::gateway
