#pragma once
// DeepSeek Harness's YAML files: the profile patch files (`cordis.patch.yml`, a list of
// patches) get one managed block between two marker lines, and the credentials file
// (`.credentials.yaml`) gets the gateway key under `refs`. Both edits work on the text
// line by line so that the user's other lines stay as written; nothing is written here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/result.hpp"
#include "clients/client_wiring_records.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

inline constexpr std::string_view kManagedBlockBegin = "# Tessary managed models begin\n";
inline constexpr std::string_view kManagedBlockEnd = "# Tessary managed models end\n";

// The YAML value of a text (an empty text is a null value).
Result<YAML::Node> parse_client_yaml(std::string_view text);

// Every patch file (all paths but the last) with the managed block appended, then the
// credentials file (the last path) with the gateway key. `protocol` is the route's
// normalised upstream protocol, `base_url` the client's OpenAI-style gateway base.
Result<std::vector<ClientFileWrite>> harness_writes(const std::vector<std::filesystem::path> &paths,
                                                    const std::string &model,
                                                    const std::optional<nlohmann::json> &entry,
                                                    const std::string &protocol, const std::string &base_url);

// Restore of a patch file: the managed block the record names cut out of `current`.
Result<std::string> restore_harness_block(std::string_view current, const nlohmann::json &record);
// Restore of the credentials file: the key line put back as the record found it.
Result<std::string> restore_harness_credentials(std::string_view current, const nlohmann::json &record);

}  // namespace tessary::clients
