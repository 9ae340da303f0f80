#pragma once
// The marker a client's wiring keeps while the client runs on a subscription
// connection: data directory/"subscription-<client key>-route.json" (client keys
// "codex" and "claude"). Its whole content is the lowercase hexadecimal SHA-256 of the
// configuration text the wiring wrote (64 characters, no newline); despite the name it
// holds no JSON.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "store/settings.hpp"

namespace tessary::clients {

std::filesystem::path subscription_route_marker_path(const std::filesystem::path &data_dir,
                                                     std::string_view client_key);

// Replaces the marker with the digest of `text`. Client keys other than lowercase
// letters, digits and "-" are refused, so a key can never name another file.
Status write_subscription_route_marker(const std::filesystem::path &data_dir, std::string_view client_key,
                                       std::string_view text);

// False when no connection is selected for the client (`selected` null) or it has no
// subscription account, and when the marker is missing; otherwise whether the marker
// holds exactly the digest of `text`. A marker that cannot be read is its message.
Result<bool> subscription_route_marker_matches(const std::filesystem::path &data_dir, const store::Provider *selected,
                                               std::string_view client_key, std::string_view text);

}  // namespace tessary::clients
