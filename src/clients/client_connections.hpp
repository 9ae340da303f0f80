#pragma once
// What client wiring asks about a model-service connection: whether a client list
// refers to it, and the base URL a client configuration should carry for it.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "store/settings.hpp"

namespace tessary::clients {

// The kind of a subscription account id ("chatgpt", "claude", "copilot"...), supplied
// by the accounts layer.
using AccountKindOf = std::function<std::string(std::string_view account_id)>;

// True when `connection_id` is one of `ids`, or the first connection of the settings
// with that id has a subscription account whose kind is one of `kinds`.
bool provider_is_referenced(std::span<const std::string> ids, std::span<const std::string> kinds,
                            const store::Settings &settings, std::string_view connection_id,
                            const AccountKindOf &account_kind);

// The configured base URL without its API route suffix and then without a trailing
// "/v1": the base a client appends its own routes to.
std::string provider_base_url_for_client(std::string_view base_url);

}  // namespace tessary::clients
