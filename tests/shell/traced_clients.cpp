/*
 * Lays out client configuration files under a test root and then drives a running service over RPC
 * to take those clients over. Seeding writes the text map to disk, so a test can later compare the
 * state of a path with the text the map holds for it. Pointing the clients needs a session that
 * already answers, because the id returned by the first call feeds the later ones. The last two
 * functions just read a status snapshot.
 */
#include "traced_clients.hpp"

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference. Several texts carry comments, and the OpenCode one also a trailing comma that strict
// JSON refuses, so a rewrite that parses and prints a file again shows up as a changed text.
const std::map<std::string, std::string> &traced_client_files() {
  static const std::map<std::string, std::string> files = {
      {"codex/config.toml",
       "# my own settings\nmodel = \"my-model\"\napproval_policy = \"never\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"
       "args = [\"-y\", \"docs-mcp\"]\n"},
      {"claude/settings.json",
       "{\n  \"theme\": \"dark\",\n  \"permissions\": {\n    \"allow\": [\"Bash(npm run test:*)\"]\n  },\n"
       "  \"env\": {\"EDITOR\": \"vi\"}\n}\n"},
      {"client-home/.gemini/settings.json", "{\n  \"ui\": {\n    \"theme\": \"GitHub\"\n  }\n}\n"},
      {"client-home/.gemini/.env", "# mine\nOTHER=1\n"},
      {"client-home/.config/opencode/opencode.jsonc",
       "{\n  // mine\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"opencode\",\n}\n"},
      {"desktop/Claude/claude_desktop_config.json",
       "{\n  \"mcpServers\": {\n    \"files\": {\"command\": \"npx\", \"args\": [\"-y\", \"fs-mcp\", \"/home/me\"]}\n  "
       "}\n}\n"},
      {"desktop/Claude-3p/claude_desktop_config.json", "{\n  \"preferences\": {\"quickEntry\": true}\n}\n"},
  };
  return files;
}

void seed_traced_clients(const fs::path &root) {
  write_file(root / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  for (const auto &[path, text] : traced_client_files()) write_file(root / path, text);
  for (const char *program : {"gemini", "opencode"}) {
    const fs::path stand_in = root / "client-home/.local/bin" / program;
    write_file(stand_in, "#!/bin/sh\n");
    // This replaces the file's mode with read, write and execute for the owner; without the
    // execute bit the script could not be started as a program.
    fs::permissions(stand_in, fs::perms::owner_all);
  }
}

std::optional<std::string> file_state(const fs::path &path) {
  // The link itself is examined, not its target, so a dangling symlink counts as an entry and is
  // not reported as absent.
  if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
  return read_file(path);
}

// A failed ASSERT returns from this function alone, so the calling test runs on unless it checks
// HasFatalFailure.
void point_clients_at_a_service(RpcSession &rpc, bool claude) {
  auto saved = rpc.result("saveProvider", json::array({{{"id", ""},
                                                        {"displayName", "Upstream"},
                                                        {"baseUrl", "http://127.0.0.1:9/v1"},
                                                        {"adapter", "chat-completions"},
                                                        {"bearerToken", "sk-upstream"},
                                                        {"codexModel", "up-model"}}}));
  ASSERT_TRUE(saved.ok()) << saved.error() << rpc.standard_error();
  // The provider was sent with an empty id; the id used from here on is the one in the reply.
  const std::string service = (*saved)["connections"][0]["id"];
  for (const char *client : {"codex", "claude"}) {
    if (std::string(client) == "claude" && !claude) continue;
    auto switched =
        rpc.result("switchClientProvider",
                   json::array({{{"client", client}, {"providerId", service}, {"takeOverExternalConfig", true}}}));
    ASSERT_TRUE(switched.ok()) << client << ": " << switched.error();
  }
  for (const char *client : {"gemini-cli", "opencode"}) {
    // The route is read first because the change must send back the configDigest of that same
    // client.
    auto route = rpc.result("getClientRoute", json::array({client}));
    ASSERT_TRUE(route.ok()) << client << ": " << route.error();
    auto set = rpc.result("setClientRoute", json::array({{{"client", client},
                                                          {"providerId", service},
                                                          {"model", "up-model"},
                                                          {"configDigest", (*route)["configDigest"]},
                                                          {"takeoverConfirmed", true}}}));
    ASSERT_TRUE(set.ok()) << client << ": " << set.error();
  }
}

json snapshot_client(const json &snapshot, const std::string &id) {
  // With no "clients" member the loop runs over a JSON null, which has no elements, and the result
  // is null.
  for (const json &entry : base::json_member_or_null(snapshot, "clients"))
    if (base::json_member_or_null(entry, "id") == id) return entry;
  return nullptr;
}

std::string gateway_origin(const json &snapshot) {
  const std::string local(base::json_text_member(snapshot, "localBaseUrl"));
  return local.substr(0, local.find('/', local.find("//") + 2));
}

}  // namespace tessary::testing
