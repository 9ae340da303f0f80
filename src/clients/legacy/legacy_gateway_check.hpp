#pragma once
// Before the application takes over client configurations it makes sure that no
// gateway of an older version (a separate process on one of the loopback ports 45233 to
// 45242, with its state in the data directory) is still alive or still served: such a
// gateway still answers for the clients' files. Only reads and probes; changes no file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"
#include "platform/process_liveness.hpp"

namespace tessary::clients {

// The loopback ports an older gateway listened on.
inline constexpr std::uint16_t kFirstLegacyPort = 45233;
inline constexpr std::uint16_t kLastLegacyPort = 45242;

// Nothing when no older gateway can still be running, else the message to show.
// `own_executable` is this program's file: a recorded process counts as the older
// gateway only when it runs that file (or when its file cannot be read).
Status check_legacy_gateway_process(const std::filesystem::path &data_dir, const std::filesystem::path &own_executable);

// Makes sure the older gateway helper is neither running nor served before its state is
// touched (the credential store is opened between the two calls at start-up, and the
// cleanup of its files calls it again before and after the backup). `final` marks the
// calls after the credential store is open; both check the same things, so a helper
// started meanwhile is still caught.
Status migrate_legacy_gateway_helper(const std::filesystem::path &data_dir, bool final);

// A gateway file of the older version: its text, none when missing, or a message.
Result<std::optional<std::string>> read_legacy_gateway_file(const std::filesystem::path &data_dir,
                                                            std::string_view relative);

using platform::process_exists;

// The local URLs of a Codex configuration: `openai_base_url`, `chatgpt_base_url` and
// every `model_providers.*.base_url`.
Result<std::vector<std::string>> read_legacy_gateway_port(std::string_view codex_config_text);

}  // namespace tessary::clients
