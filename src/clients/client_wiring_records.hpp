#pragma once
// What wiring a client to the gateway produces for each of its configuration files:
// the new text and the evidence record that lets the change be undone, plus the
// address and placeholder key every wired client is given.
//
// Evidence records (stored together, compact, in client-wiring-<client id>.json): every
// record has "file" (path text), "before" (the whole text before the change),
// "beforeExisted" and "content" (the whole text written), and one kind:
//   JSON file    "env": false, "patches": [{path, before, existed, managed}]
//   dotenv file  "env": true,  "patches": [{key, before (text or null), managed}]
//   TOML file    "toml": true, "keys": [key path, ...]
//   VS Code list "jsonGroup": true, "beforeGroup" (object or null), "managedGroup"
//   YAML patches "yamlBlock": true, "block": the managed block text
//   YAML creds   "yamlMapping": true, "beforeKey" (text or null)
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clients/formats/jsonc_editor.hpp"

namespace tessary::clients {

// The placeholder key the gateway accepts from local clients, and the variable name
// for clients that read their key from the environment.
inline constexpr std::string_view kGatewayKey = "qon-brel";
inline constexpr std::string_view kGatewayKeyVariable = "TESSARY_GATEWAY_KEY";

struct ClientFileWrite {
  std::filesystem::path file;
  std::string content;
  nlohmann::json record;
};

// "http://127.0.0.1:{port}/clients/{client id}".
std::string client_gateway_base_url(std::uint16_t port, std::string_view client_id);

// The JSON file with the groups applied (a missing file reads as "{}"), and its
// record. Nothing is written.
Result<ClientFileWrite> json_group_file_write(const std::filesystem::path &path, const std::vector<JsonGroup> &groups);

// The dotenv file with each (name, value) set in order, and its record. A missing file
// reads as empty text; a name assigned on two lines refuses. Nothing is written.
Result<ClientFileWrite> write_env_evidence(const std::filesystem::path &path,
                                           const std::vector<std::pair<std::string, std::string>> &values);

}  // namespace tessary::clients
