// A client file the user deletes while tracing runs. Codex and Claude Code are switched
// to a saved service and Gemini CLI and OpenCode routed to it through the runner's own
// methods, tracing is turned on, and one client's file is deleted. However tracing then
// ends (turned off, forced off, the runner's input ended or the runner killed, each of
// the last two followed by a new start, which shows the report again), the other
// clients' files are back byte for byte, the deleted file stays deleted, the client is
// reported with its reason, its evidence is kept aside, and the next start works.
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

constexpr const char *kDeletedReason = "客户端配置被删除，保留恢复证据";

// How tracing ends: turned off, forced off, the runner's input ended (its exit stops
// the gateway) or the runner killed; the last two are followed by a new start.
enum class Ending { stop, forced_stop, quit, kill };

struct DeletedFile {
  std::string name;     // the test's
  std::string client;   // the runner's id for the client
  std::string entry;    // the client's entry in the snapshot
  std::string label;    // as the report names it
  std::string file;     // the deleted file, under the root
  bool routed = false;  // a configurable client (its evidence is client-wiring-<id>.json)
  Ending ending = Ending::stop;
};

void PrintTo(const DeletedFile &c, std::ostream *out) { *out << c.name; }

std::vector<DeletedFile> deleted_files() {
  const std::vector<DeletedFile> clients = {
      {"codex", "codex", "codex-cli", "ChatGPT", "codex/config.toml"},
      {"claude", "claude", "claude-cli", "Claude", "claude/settings.json"},
      {"gemini", "gemini-cli", "gemini-cli", "Gemini CLI", "client-home/.gemini/settings.json", true},
      {"opencode", "opencode", "opencode", "OpenCode", "client-home/.config/opencode/opencode.jsonc", true},
  };
  std::vector<DeletedFile> cases;
  for (const auto &[ending, suffix] : {std::pair{Ending::stop, "_stop"}, std::pair{Ending::forced_stop, "_forced"},
                                       std::pair{Ending::quit, "_quit"}, std::pair{Ending::kill, "_kill9"}}) {
    for (DeletedFile c : clients) {
      c.name += suffix;
      c.ending = ending;
      cases.push_back(c);
    }
  }
  return cases;
}

class DeletedClientFile : public testing::TempHome, public ::testing::WithParamInterface<DeletedFile> {
 protected:
  fs::path root() const { return home() / "root"; }

  // A data-directory file whose name starts with `prefix`; empty when there is none.
  fs::path kept_file(const std::string &prefix) const {
    for (const auto &entry : fs::directory_iterator(root()))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
    return {};
  }

  std::unique_ptr<testing::RpcSession> start_runner() {
    auto rpc = std::make_unique<testing::RpcSession>(root(), testing::isolated_runner_environment(home()));
    EXPECT_TRUE(rpc->started().ok()) << rpc->started().error();
    return rpc;
  }
};

TEST_P(DeletedClientFile, TheOthersAreRestoredTheClientIsReportedAndTracingStops) {
  const DeletedFile &c = GetParam();
  testing::seed_traced_clients(root());
  auto rpc = start_runner();
  ASSERT_TRUE(rpc->started().ok());
  testing::point_clients_at_a_service(*rpc);
  if (HasFatalFailure()) return;
  std::map<std::string, std::optional<std::string>> before;
  for (const auto &[path, text] : testing::traced_client_files()) before[path] = file_state(root() / path);

  auto on = rpc->result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc->standard_error();
  const std::string origin = testing::gateway_origin(*on);
  ASSERT_NE(file_state(root() / c.file), before[c.file]) << "not wired: " << c.file;
  fs::remove(root() / c.file);

  json off;
  if (c.ending == Ending::kill || c.ending == Ending::quit) {
    if (c.ending == Ending::kill)
      EXPECT_EQ(rpc->kill_now(), 128 + 9);
    else
      EXPECT_EQ(rpc->finish(), 0) << rpc->standard_error();
    rpc = start_runner();
    auto state = rpc->result("getState");
    ASSERT_TRUE(state.ok()) << state.error() << rpc->standard_error();
    off = *state;
  } else {
    auto stopped = rpc->result("toggleTracing", json::array({false, c.ending == Ending::forced_stop}));
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    off = *stopped;
  }
  EXPECT_EQ(off["tracingEnabled"], false);

  // The deleted file stays deleted; every other file is the user's again, byte for byte.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / c.file))) << read_file(root() / c.file);
  for (const auto &[path, text] : before) {
    if (path == c.file) continue;
    EXPECT_EQ(file_state(root() / path), text) << path;
    const std::string now = file_state(root() / path).value_or("");
    EXPECT_EQ(now.find(origin), std::string::npos) << path << " still names the gateway:\n" << now;
  }

  // The client is reported with its reason; its evidence is kept aside.
  const std::string report = c.label + "：" + kDeletedReason;
  EXPECT_NE(std::string(base::json_text_member(off, "lastError")).find(report), std::string::npos) << off.dump(2);
  EXPECT_EQ(base::json_member_or_null(testing::snapshot_client(off, c.entry), "detail"), kDeletedReason) << off.dump(2);
  for (const char *other : {"gemini-cli", "opencode"}) {
    if (other == c.client) continue;
    EXPECT_NE(base::json_member_or_null(testing::snapshot_client(off, other), "detail"), "未检测到客户端，原配置保留")
        << off.dump(2);
  }
  EXPECT_FALSE(fs::exists(root() / "gateway-recovery.json"));
  if (c.routed) {
    EXPECT_FALSE(fs::exists(root() / ("client-wiring-" + c.client + ".json")));
    const fs::path kept = kept_file("client-wiring-" + c.client + "-kept-");
    ASSERT_FALSE(kept.empty());
    const json records = json::parse(read_file(kept));
    ASSERT_EQ(records.size(), 1u) << records.dump(2);
    EXPECT_EQ(base::json_text_member(records[0], "file"), (root() / c.file).string());
    EXPECT_EQ(base::json_text_member(records[0], "before"), *before[c.file]);
  } else {
    const fs::path kept = kept_file("gateway-recovered-");
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(read_file(kept).find(origin), std::string::npos);
  }

  // The next start works and ends cleanly.
  auto again = rpc->result("toggleTracing", json::array({true}));
  ASSERT_TRUE(again.ok()) << again.error() << rpc->standard_error();
  EXPECT_EQ((*again)["tracingEnabled"], true);
  auto last = rpc->result("toggleTracing", json::array({false}));
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_FALSE(fs::exists(root() / "gateway-recovery.json"));
  EXPECT_EQ(rpc->finish(), 0) << rpc->standard_error();
}

INSTANTIATE_TEST_SUITE_P(Clients, DeletedClientFile, ::testing::ValuesIn(deleted_files()),
                         [](const ::testing::TestParamInfo<DeletedFile> &info) { return info.param.name; });

}  // namespace
}  // namespace tessary
