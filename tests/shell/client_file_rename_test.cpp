// The moment a client file's new text takes its place, stopped from outside: the
// runner's main thread is traced (strace) while tracing is turned off, and the rename of
// one client file's temporary is either killed as it enters (a crash, a power cut at
// that instant) or held while the user saves that file. A kill leaves the temporary
// behind; the next start sets it aside, puts every client back byte for byte and turns
// tracing on again. A save during the rename stays in the file, and the stop is refused
// instead.
#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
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

constexpr const char *kStrace = "/usr/bin/strace";

// strace on the runner's main thread, acting on the renames that name `file` or its
// temporary (strace matches a plain rename by its first path only). The runner answers
// requests sent in turn on that thread, so the stop's renames are made there; the other
// threads run untraced, at full speed.
std::unique_ptr<testing::DesktopProcess> trace_renames(pid_t pid, const fs::path &file, const std::string &action) {
  const std::string renames = "rename,renameat,renameat2";
  auto tracer = std::make_unique<testing::DesktopProcess>(
      std::vector<std::string>{kStrace, "-p", std::to_string(pid), "-e", "trace=" + renames, "-e",
                               "inject=" + renames + ":" + action, "-P", file.string(), "-P",
                               store::temporary_path_for(file).string()},
      platform::current_environment());
  EXPECT_TRUE(tracer->wait_for_output("attached")) << tracer->output();
  return tracer;
}

struct RenamedFile {
  std::string name;
  std::string file;  // under the root
};

void PrintTo(const RenamedFile &c, std::ostream *out) { *out << c.name; }

const std::vector<RenamedFile> &renamed_files() {
  static const std::vector<RenamedFile> files = {
      {"codex", "codex/config.toml"},
      {"claude", "claude/settings.json"},
      {"gemini", "client-home/.gemini/settings.json"},
      {"opencode", "client-home/.config/opencode/opencode.jsonc"},
  };
  return files;
}

class ClientFileRename : public testing::TempHome, public ::testing::WithParamInterface<RenamedFile> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  }
  fs::path root() const { return home() / "root"; }

  std::unique_ptr<testing::RpcSession> start_runner() {
    auto rpc = std::make_unique<testing::RpcSession>(root(), testing::isolated_runner_environment(home()));
    EXPECT_TRUE(rpc->started().ok()) << rpc->started().error();
    return rpc;
  }

  // Clients pointed at a service and tracing on; the files as they were before tracing.
  std::map<std::string, std::optional<std::string>> trace_clients(testing::RpcSession &rpc) {
    std::map<std::string, std::optional<std::string>> before;
    testing::point_clients_at_a_service(rpc);
    if (HasFatalFailure()) return before;
    for (const auto &[path, text] : testing::traced_client_files()) before[path] = file_state(root() / path);
    auto on = rpc.result("toggleTracing", json::array({true}));
    EXPECT_TRUE(on.ok()) << on.error() << rpc.standard_error();
    return before;
  }

  // The files beside `file` that a kill left or the next write set aside.
  std::vector<std::string> temporaries_beside(const fs::path &file) const {
    std::vector<std::string> names;
    const std::string prefix = store::temporary_path_for(file).filename().string();
    for (const auto &entry : fs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_P(ClientFileRename, KillAtTheRenameLeavesATemporaryTheNextStartSetsAside) {
  const fs::path file = root() / GetParam().file;
  testing::seed_traced_clients(root());
  auto rpc = start_runner();
  ASSERT_TRUE(rpc->started().ok());
  const auto before = trace_clients(*rpc);
  if (HasFailure()) return;

  auto tracer = trace_renames(rpc->pid(), file, "signal=KILL");
  if (HasFailure()) return;
  auto stopped = rpc->call_in_turn("toggleTracing", json::array({false}), std::chrono::seconds(120));
  EXPECT_FALSE(stopped.ok()) << "the stop answered although its rename was killed: " << stopped->dump();
  EXPECT_EQ(rpc->finish(), 128 + 9) << rpc->standard_error();
  EXPECT_TRUE(fs::exists(store::temporary_path_for(file))) << tracer->output();

  rpc = start_runner();
  auto state = rpc->result("getState");
  ASSERT_TRUE(state.ok()) << state.error() << rpc->standard_error();
  EXPECT_EQ((*state)["tracingEnabled"], false);
  EXPECT_TRUE(base::json_member_or_null(*state, "lastError").is_null()) << state->dump(2);
  for (const auto &[path, text] : before) EXPECT_EQ(file_state(root() / path), text) << path;
  // The killed write's temporary is kept beside the file under a name of its own.
  const auto temporaries = temporaries_beside(file);
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_NE(temporaries[0].find("-left-"), std::string::npos) << temporaries[0];

  auto again = rpc->result("toggleTracing", json::array({true}));
  ASSERT_TRUE(again.ok()) << again.error() << rpc->standard_error();
  EXPECT_EQ((*again)["tracingEnabled"], true);
  auto off = rpc->result("toggleTracing", json::array({false}));
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(rpc->finish(), 0) << rpc->standard_error();
  for (const auto &[path, text] : before) EXPECT_EQ(file_state(root() / path), text) << path;
}

TEST_P(ClientFileRename, SaveDuringTheRenameStaysAndTheStopIsRefused) {
  const fs::path file = root() / GetParam().file;
  testing::seed_traced_clients(root());
  auto rpc = start_runner();
  ASSERT_TRUE(rpc->started().ok());
  trace_clients(*rpc);
  if (HasFailure()) return;

  // The rename waits until the tracer lets it go (ten minutes at most).
  auto tracer = trace_renames(rpc->pid(), file, "delay_enter=600000000");
  if (HasFailure()) return;
  std::optional<Result<json>> answer;
  std::thread stopping(
      [&] { answer = rpc->call_in_turn("toggleTracing", json::array({false}), std::chrono::seconds(900)); });
  const bool held = tracer->wait_for_output("\"" + file.string() + "\"");
  const std::string saved = read_file(file) + "\n";
  if (held) {
    // The user's editor saves the file as it writes: a new file renamed into place.
    write_file(fs::path(file).concat(".editor"), saved);
    fs::rename(fs::path(file).concat(".editor"), file);
  }
  tracer->signal(SIGINT);  // detaches: the rename goes on
  stopping.join();
  ASSERT_TRUE(held) << tracer->output();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->error();
  EXPECT_EQ((**answer)["ok"], false) << answer->value().dump();
  EXPECT_NE(std::string(base::json_text_member(**answer, "error")).find(store::kChangedBeforeRename), std::string::npos)
      << answer->value().dump();
  EXPECT_EQ(read_file(file), saved);
  EXPECT_FALSE(fs::exists(store::temporary_path_for(file)));
  auto state = rpc->result("getState");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)["tracingEnabled"], true);
  EXPECT_EQ(rpc->finish(), 0) << rpc->standard_error();
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientFileRename, ::testing::ValuesIn(renamed_files()),
                         [](const ::testing::TestParamInfo<RenamedFile> &info) { return info.param.name; });

}  // namespace
}  // namespace tessary
