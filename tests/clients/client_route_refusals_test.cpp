// How the route pass treats one client that cannot be wired: a client whose files
// changed since the takeover was accepted, or whose file its owner made read-only, is
// left as it is with its message while the others are wired; the modes of the files the
// pass writes survive it; a rollback says what it did.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/client_restore.hpp"
#include "clients/client_route_fixture.hpp"
#include "clients/formats/jsonc_editor.hpp"
#include "clients/json_client_wiring.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr const char *kGeminiChanged = "Gemini CLI 配置已变化，原文件已保留，请重新确认接管";

// Gemini CLI's files as its user has them: a settings file with MCP servers and CRLF
// line ends, and a .env of their own.
const char *const kGeminiSettings =
    "{\r\n  \"ui\": {\r\n    \"theme\": \"GitHub\"\r\n  },\r\n  \"mcpServers\": {\r\n    \"docs\": {\r\n"
    "      \"command\": \"npx\",\r\n      \"args\": [\"-y\", \"docs-mcp\"]\r\n    }\r\n  }\r\n}\r\n";
const char *const kGeminiEnv = "# mine\nOTHER=1\n";
const char *const kOpencodeConfig =
    "{\n  // mine\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"opencode\",\n}\n";

class ClientRouteRefusalsTest : public testing::ClientRouteHome {
 protected:
  fs::path at(const std::string &relative) const { return client_home() / relative; }
  fs::path gemini_settings() const { return at(".gemini/settings.json"); }
  fs::path gemini_env() const { return at(".gemini/.env"); }
  fs::path opencode_config() const { return at(".config/opencode/opencode.jsonc"); }
  bool has_evidence(const std::string &id) const {
    return fs::exists(client_wiring_evidence_path(state_.data_dir, id));
  }

  // Gemini CLI and OpenCode, both routed with their files accepted as they are.
  void route_both() {
    write_file(gemini_settings(), kGeminiSettings);
    write_file(gemini_env(), kGeminiEnv);
    write_file(opencode_config(), kOpencodeConfig);
    for (const char *id : {"gemini-cli", "opencode"}) {
      install_client(id);
      accept_route(id, "glm-4.6");
    }
  }

  static fs::perms mode_of(const fs::path &path) { return fs::status(path).permissions(); }
};

TEST_F(ClientRouteRefusalsTest, ClientThatChangedItsFileIsSkippedWithItsMessageWhileTheOthersAreWired) {
  route_both();
  // Gemini CLI rewrote its settings after the takeover was accepted.
  const std::string rewritten =
      "{\r\n  \"ui\": {\r\n    \"theme\": \"GitHub\"\r\n  },\r\n  \"mcpServers\": {\r\n"
      "    \"docs\": {\r\n      \"command\": \"npx\",\r\n      \"args\": [\r\n        \"-y\",\r\n"
      "        \"docs-mcp\"\r\n      ]\r\n    }\r\n  }\r\n}";
  write_file(gemini_settings(), rewritten);

  auto wired = reconcile_client_routes(state_, kPort, std::nullopt);
  ASSERT_TRUE(wired.ok()) << wired.error();
  EXPECT_EQ(*wired, (SkippedClientRoutes{{"gemini-cli", kGeminiChanged}}));
  EXPECT_EQ(read_file(gemini_settings()), rewritten);
  EXPECT_EQ(read_file(gemini_env()), kGeminiEnv);
  EXPECT_FALSE(has_evidence("gemini-cli"));
  EXPECT_TRUE(has_evidence("opencode"));
  EXPECT_NE(read_file(opencode_config()).find("http://127.0.0.1:40123/clients/opencode/v1"), std::string::npos);

  // Asked for by itself, the client still needs its confirmation.
  ASSERT_TRUE(restore_managed_client_blocks(state_, std::nullopt).ok());
  auto alone = reconcile_client_routes(state_, kPort, "gemini-cli");
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), kGeminiChanged);
  // Confirmed again, it is wired like the others.
  accept_route("gemini-cli", "glm-4.6");
  auto confirmed = reconcile_client_routes(state_, kPort, std::nullopt);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_TRUE(confirmed->empty());
  EXPECT_TRUE(has_evidence("gemini-cli"));
}

// A route whose takeover was never accepted (no digest, or none that can be one) is
// refused like a changed file: nothing is written and no evidence left.
TEST_F(ClientRouteRefusalsTest, RouteWithoutAnAcceptedDigestIsRefusedAndNothingIsWritten) {
  for (const std::optional<json> &digest :
       {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>(42)}) {
    route_both();
    json &route = state_.settings.extras["clientRoutes"]["gemini-cli"];
    if (digest)
      route["acceptedDigest"] = *digest;
    else
      route.erase("acceptedDigest");
    auto refused = reconcile_client_routes(state_, kPort, "gemini-cli");
    ASSERT_FALSE(refused.ok()) << (digest ? digest->dump() : "absent");
    EXPECT_EQ(refused.error(), kGeminiChanged);
    EXPECT_EQ(read_file(gemini_settings()), kGeminiSettings);
    EXPECT_EQ(read_file(gemini_env()), kGeminiEnv);
    EXPECT_FALSE(has_evidence("gemini-cli"));
  }
}

TEST_F(ClientRouteRefusalsTest, ReadOnlyClientFileIsRefusedUntouchedAndTheClientSkipped) {
  route_both();
  fs::permissions(gemini_settings(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  auto alone = reconcile_client_routes(state_, kPort, "gemini-cli");
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), store::kClientFileReadOnly);
  EXPECT_EQ(read_file(gemini_settings()), kGeminiSettings);
  EXPECT_EQ(read_file(gemini_env()), kGeminiEnv);
  EXPECT_EQ(mode_of(gemini_settings()), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(has_evidence("gemini-cli"));

  auto all = reconcile_client_routes(state_, kPort, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, (SkippedClientRoutes{{"gemini-cli", store::kClientFileReadOnly}}));
  EXPECT_EQ(read_file(gemini_settings()), kGeminiSettings);
  EXPECT_TRUE(has_evidence("opencode"));
}

TEST_F(ClientRouteRefusalsTest, FilesKeepTheirModesThroughWiringAndRestore) {
  route_both();
  const fs::perms shared =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms group = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(gemini_settings(), shared);
  fs::permissions(gemini_env(), group);
  accept_route("gemini-cli", "glm-4.6");  // the digest covers the bytes only

  auto wired = reconcile_client_routes(state_, kPort, "gemini-cli");
  ASSERT_TRUE(wired.ok()) << wired.error();
  EXPECT_NE(read_file(gemini_env()).find("GEMINI_API_KEY="), std::string::npos);
  EXPECT_EQ(mode_of(gemini_settings()), shared);
  EXPECT_EQ(mode_of(gemini_env()), group);
  // The evidence is the application's own file.
  EXPECT_EQ(mode_of(client_wiring_evidence_path(state_.data_dir, "gemini-cli")),
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(restore_managed_client_blocks(state_, "gemini-cli").ok());
  EXPECT_EQ(read_file(gemini_settings()), kGeminiSettings);
  EXPECT_EQ(read_file(gemini_env()), kGeminiEnv);
  EXPECT_EQ(mode_of(gemini_settings()), shared);
  EXPECT_EQ(mode_of(gemini_env()), group);
}

TEST_F(ClientRouteRefusalsTest, RestoreOfAFileMadeReadOnlyMeanwhileIsRefusedAndKeepsTheEvidence) {
  route_both();
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "gemini-cli").ok());
  const std::string wired = read_file(gemini_settings());
  fs::permissions(gemini_settings(), fs::perms::owner_read);
  auto restored = restore_managed_client_blocks(state_, "gemini-cli");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), store::kClientFileReadOnly);
  EXPECT_EQ(read_file(gemini_settings()), wired);
  EXPECT_TRUE(has_evidence("gemini-cli"));
}

TEST_F(ClientRouteRefusalsTest, RefusalThatLeavesATakeoverBehindStopsThePass) {
  route_both();
  ASSERT_TRUE(reconcile_client_routes(state_, kPort, "gemini-cli").ok());
  // The user points Gemini CLI at a model of their own while it is wired: the earlier
  // takeover cannot be undone, so neither client is written again.
  auto edited = jsonc_set_value(read_file(gemini_settings()), {"model", "name"}, json("gemini-2.5-pro"));
  ASSERT_TRUE(edited.ok());
  write_file(gemini_settings(), *edited);
  auto stopped = reconcile_client_routes(state_, kPort, std::nullopt);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Gemini CLI 配置被外部修改，Gateway 与恢复证据已保留");
  EXPECT_TRUE(has_evidence("gemini-cli"));
  EXPECT_EQ(read_file(gemini_settings()), *edited);
}

TEST_F(ClientRouteRefusalsTest, RollbackThatCannotFinishKeepsTheEvidenceAndSaysSo) {
  route_both();
  auto writes =
      apply_json_client_models(state_, "gemini-cli", kPort, state_.settings.extras["clientRoutes"]["gemini-cli"]);
  ASSERT_TRUE(writes.ok()) << writes.error();
  ASSERT_EQ(writes->size(), 2u);
  // The first write goes to a file the restore does not accept as Gemini CLI's, so
  // putting it back is refused; the second file changes before it is written.
  const fs::path stray = at("stray/settings.json");
  write_file(stray, kGeminiSettings);
  (*writes)[0].file = stray;
  (*writes)[0].record["file"] = stray.string();
  write_file(gemini_env(), std::string(kGeminiEnv) + "NEW=1\n");

  Status written = write_client_takeover(state_, "gemini-cli", *writes);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), std::string(kTakeoverInterrupted) + "：客户端恢复路径不匹配，保留证据");
  ASSERT_TRUE(has_evidence("gemini-cli"));
  const json records = json::parse(read_file(client_wiring_evidence_path(state_.data_dir, "gemini-cli")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["file"], stray.string());
}

}  // namespace
}  // namespace tessary::clients
