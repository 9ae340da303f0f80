#pragma once
// The dialect a connection's model is spoken in upstream: the connection's adapter
// when the user fixed one, otherwise what its model directory or the catalog declares.
#include <filesystem>
#include <string>
#include <string_view>

#include "store/settings.hpp"

namespace tessary::gateway {

// "responses", "chat-completions", "anthropic-messages", or `default_protocol`. Reads
// the connection's model directory file for an "auto" connection; unreadable files and
// missing entries fall back, so it never fails.
std::string resolve_connection_protocol(const std::filesystem::path &data_dir, const store::Provider &connection,
                                        std::string_view model, std::string_view default_protocol);

}  // namespace tessary::gateway
