#pragma once
// Claude Code's settings file as the wiring sees it: where it is, how it is read, and
// how the owned variables of its `env` go back to what stood there before the
// application changed them without losing what the user changed meanwhile.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// The settings path: settings.json in the configuration directory, unless only
// claude.json exists there. Unless `pending_restore`, the ledgers gateway-recovery.json
// and claude-direct.json in `data_dir` that record a path must record one of these two
// candidates, so a ledger is never applied to another Claude directory.
Result<std::filesystem::path> resolve_claude_settings_path(const std::filesystem::path &data_dir,
                                                           const std::filesystem::path &claude_dir,
                                                           bool pending_restore);

// The settings object; an empty text counts as "{}". Refused when the text is not a
// JSON object or its `env` is present and not an object.
Result<nlohmann::json> parse_json_object_or_empty(std::string_view text);

// `current` with every owned variable that differs between `before` and `managed` put
// back to its `before` value (removed where `before` lacks it). Refuses, naming the
// variable, when the current value of such a variable, or of the base URL or either
// credential, is neither the managed nor the before value: the user changed it since.
Result<nlohmann::json> write_claude_env_block(std::string_view current, std::string_view before,
                                              std::string_view managed);

// `text` (blank = a new file) edited through the JSON editor until it reads as `value`:
// only the members that differ change, so the user's key order, layout, arrays and
// final newline stay. A new file is laid out with two spaces and ends in a newline.
Result<std::string> claude_settings_edited(std::string_view text, const nlohmann::json &value);

// The text to write for a settings value in place of `current`: `before` itself when
// the value is what it holds, so putting a file back restores its bytes; else `current`
// edited as above.
Result<std::string> claude_settings_text(std::string_view current, const nlohmann::json &value,
                                         std::string_view before);

}  // namespace tessary::clients
