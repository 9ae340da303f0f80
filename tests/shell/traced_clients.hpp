#pragma once
// The users' own client files under a command runner's root, as the tests of how tracing
// ends find and leave them: Codex, Claude Code, Gemini CLI, OpenCode and Claude Desktop
// as they keep them, the configurable clients installed as stand-in programs, and the
// runner's methods that point the clients at a saved service.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/rpc_session.hpp"

namespace tessary::testing {

// Path under the root -> the user's text.
const std::map<std::string, std::string> &traced_client_files();

// Writes the root's marker, the files and the stand-in programs of Gemini CLI and
// OpenCode.
void seed_traced_clients(const std::filesystem::path &root);

// The file's text; nothing when no entry is there.
std::optional<std::string> file_state(const std::filesystem::path &path);

// Saves a service and, as a user would, switches Codex (and Claude Code, unless
// `claude` is false) to it and routes Gemini CLI and OpenCode to it. Fails the test on a
// refusal.
void point_clients_at_a_service(RpcSession &rpc, bool claude = true);

// The client's entry in a status snapshot; null when there is none.
nlohmann::json snapshot_client(const nlohmann::json &snapshot, const std::string &id);

// The gateway's origin ("http://127.0.0.1:<port>") from a status snapshot.
std::string gateway_origin(const nlohmann::json &snapshot);

}  // namespace tessary::testing
