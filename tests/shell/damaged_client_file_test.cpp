// A client file saved unparseable (an unfinished edit) while tracing runs. Codex and
// Claude Code are switched to a saved service and Gemini CLI and OpenCode routed to it
// through the runner's own methods (for Claude Desktop: Codex switched, the Desktop sync
// on, Claude Code left alone), tracing is turned on, and one client's file is saved cut
// short. Turning tracing off, forced or not, is refused naming the file. However the
// runner then ends (its input ended, or killed), every other client's file is back byte
// for byte, the damaged one stays as the user saved it, and the next start names it,
// turns tracing on again and ends cleanly.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"
#include "traced_clients.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_state;
using testing::read_file;
using testing::write_file;

constexpr const char *kDamagedPrefix = "客户端配置无法读取或解析，未恢复直连，原文件与恢复证据已保留：";

// How the snapshot shows a routed client the running gateway did not find installed.
constexpr const char *kNotDetected = "未检测到客户端，原配置保留";

enum class RunnerEnd { quit, kill };

struct DamagedFile {
  std::string name;   // the test's
  std::string entry;  // the client's entry in the snapshot; empty: none
  std::string label;  // as the report names it
  std::string file;   // the damaged file, under the root
  bool desktop = false;
  RunnerEnd ending = RunnerEnd::quit;
};

void PrintTo(const DamagedFile &c, std::ostream *out) { *out << c.name; }

std::vector<DamagedFile> damaged_files() {
  const std::vector<DamagedFile> clients = {
      {"codex", "codex-cli", "ChatGPT", "codex/config.toml"},
      {"claude", "claude-cli", "Claude", "claude/settings.json"},
      {"gemini", "gemini-cli", "Gemini CLI", "client-home/.gemini/settings.json"},
      {"opencode", "opencode", "OpenCode", "client-home/.config/opencode/opencode.jsonc"},
      {"claude_desktop", "", "Claude Desktop", "desktop/Claude/claude_desktop_config.json", true},
  };
  std::vector<DamagedFile> cases;
  for (const auto &[ending, suffix] : {std::pair{RunnerEnd::quit, "_quit"}, std::pair{RunnerEnd::kill, "_kill9"}}) {
    for (DamagedFile c : clients) {
      c.name += suffix;
      c.ending = ending;
      cases.push_back(c);
    }
  }
  return cases;
}

// What an editor leaves when it saves in the middle of an edit.
std::string cut_short(const fs::path &file, const std::string &text) {
  if (file.extension() == ".toml") return text + "\n[profiles.unfinished\nmodel = ";
  return text.substr(0, text.rfind('}'));
}

class DamagedClientFile : public testing::TempHome, public ::testing::WithParamInterface<DamagedFile> {
 protected:
  fs::path root() const { return home() / "root"; }

  std::unique_ptr<testing::RpcSession> start_runner() {
    auto rpc = std::make_unique<testing::RpcSession>(root(), testing::isolated_runner_environment(home()));
    EXPECT_TRUE(rpc->started().ok()) << rpc->started().error();
    return rpc;
  }

  // Every client file but `except` holds what it held before tracing.
  void expect_restored(const std::map<std::string, std::optional<std::string>> &before, const std::string &except,
                       const std::string &origin) {
    for (const auto &[path, text] : before) {
      if (path == except) continue;
      EXPECT_EQ(file_state(root() / path), text) << path;
      const std::string now = file_state(root() / path).value_or("");
      EXPECT_EQ(now.find(origin), std::string::npos) << path << " still names the gateway:\n" << now;
    }
  }
};

TEST_P(DamagedClientFile, TheOthersAreRestoredTheFileIsNamedAndTracingStartsAgain) {
  const DamagedFile &c = GetParam();
  testing::seed_traced_clients(root());
  auto rpc = start_runner();
  ASSERT_TRUE(rpc->started().ok());
  testing::point_clients_at_a_service(*rpc, !c.desktop);
  if (HasFatalFailure()) return;
  if (c.desktop) {
    auto synced = rpc->result("updateClaudeDesktopSync", json::array({true}));
    ASSERT_TRUE(synced.ok()) << synced.error();
  }
  std::map<std::string, std::optional<std::string>> before;
  for (const auto &[path, text] : testing::traced_client_files()) before[path] = file_state(root() / path);

  auto on = rpc->result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc->standard_error();
  const std::string origin = testing::gateway_origin(*on);
  const fs::path file = root() / c.file;
  // The Desktop sync holds Claude Desktop in its own mode from the moment it is on.
  if (c.desktop)
    ASSERT_NE(read_file(file).find("\"deploymentMode\": \"1p\""), std::string::npos) << read_file(file);
  else
    ASSERT_NE(file_state(file), before[c.file]) << "not wired: " << c.file;
  const std::string damaged = cut_short(file, read_file(file));
  write_file(file, damaged);

  // Turning tracing off is refused, naming the file; the gateway keeps the clients.
  for (const bool forced : {false, true}) {
    const std::string refused = rpc->error("toggleTracing", json::array({false, forced}));
    EXPECT_NE(refused.find(kDamagedPrefix + file.string()), std::string::npos) << refused;
  }
  auto still = rpc->result("getState");
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ((*still)["tracingEnabled"], true);
  // A routed client the refused stop had already put back is shown as such.
  for (const char *routed : {"gemini-cli", "opencode"})
    EXPECT_NE(base::json_member_or_null(testing::snapshot_client(*still, routed), "detail"), kNotDetected)
        << still->dump(2);

  if (c.ending == RunnerEnd::kill) {
    EXPECT_EQ(rpc->kill_now(), 128 + 9);
  } else {
    EXPECT_EQ(rpc->finish(), 0) << rpc->standard_error();
    // The end of the run put every other client back already.
    expect_restored(before, c.file, origin);
  }
  rpc = start_runner();
  auto state = rpc->result("getState");
  ASSERT_TRUE(state.ok()) << state.error() << rpc->standard_error();
  EXPECT_EQ((*state)["tracingEnabled"], false);
  expect_restored(before, c.file, origin);
  EXPECT_EQ(read_file(file), damaged);

  // The file is named, under its client's name.
  const std::string reason = kDamagedPrefix + file.string();
  const std::string last_error(base::json_text_member(*state, "lastError"));
  EXPECT_NE(last_error.find(c.label + "：" + reason), std::string::npos) << state->dump(2);
  if (!c.entry.empty()) {
    const std::string detail(base::json_text_member(testing::snapshot_client(*state, c.entry), "detail"));
    EXPECT_EQ(detail.rfind(reason, 0), 0u) << state->dump(2);
  }
  for (const char *other : {"gemini-cli", "opencode"}) {
    if (other == c.entry) continue;
    EXPECT_NE(base::json_member_or_null(testing::snapshot_client(*state, other), "detail"),
              "未检测到客户端，原配置保留")
        << state->dump(2);
  }

  // Tracing starts again; the other clients are wired, the damaged file is left alone.
  auto again = rpc->result("toggleTracing", json::array({true}));
  ASSERT_TRUE(again.ok()) << again.error() << rpc->standard_error();
  EXPECT_EQ((*again)["tracingEnabled"], true);
  EXPECT_EQ(read_file(file), damaged);
  EXPECT_EQ(rpc->finish(), 0) << rpc->standard_error();
  expect_restored(before, c.file, testing::gateway_origin(*again));
  EXPECT_EQ(read_file(file), damaged);
}

INSTANTIATE_TEST_SUITE_P(Clients, DamagedClientFile, ::testing::ValuesIn(damaged_files()),
                         [](const ::testing::TestParamInfo<DamagedFile> &info) { return info.param.name; });

}  // namespace
}  // namespace tessary
