#pragma once
// Repair of a client's configuration: a record of the file's text kept before a repair
// touches it, and the rewrite of Claude Code's environment block after a reference.
//
// Record format: data directory/"client-repair-<32 hex>.json", compact JSON
//   {"atMs": Unix ms, "before": whole text, "client": client id,
//    "sha256": lowercase hex SHA-256 of before, "version": 1}
// A record is never overwritten: each one gets a fresh random name.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// Writes the record for `text` and answers its path.
Result<std::filesystem::path> prepare_client_repair_backup(const std::filesystem::path &data_dir,
                                                           std::string_view client_id, std::string_view text);

// The target settings text with exactly the owned Claude variables of its `env` taken
// from the reference (copied, or removed where the reference lacks them); everything
// else stays. An `env` left empty goes when the reference has none. Blank texts count
// as "{}". A target, or a target `env`, that is not an object is refused.
Result<std::string> repair_client_env_section(std::string_view target, std::string_view reference);

}  // namespace tessary::clients
