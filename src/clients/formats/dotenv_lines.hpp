#pragma once
// The line editor for clients' dotenv files: NAME=value lines, everything else kept.
// A line assigns a name when, trimmed, it starts with the name followed by '='.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// Refuses when two or more lines assign `name`.
Status count_duplicate_env_lines(std::string_view text, std::string_view name);
// What the first line assigning `name` holds after "name=" (trimmed line, no unquoting).
std::optional<std::string> env_get_value(std::string_view text, std::string_view name);
// The first assigning line becomes "name=value" and later ones go; without an
// assigning line one is appended; with no value every assigning line goes. Lines end
// with a line feed. A value holding a line break (which would write a second line) is
// refused.
Result<std::string> env_set_value(std::string_view text, std::string_view name,
                                  const std::optional<std::string> &value);

}  // namespace tessary::clients
