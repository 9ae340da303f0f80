// The application's side of a reset on a real state: what the plan covers for each
// layout of the trace and log roots and the clients' files, and a worker that does not
// say it owns the job (a stand-in script in place of this program).
#include "core/application_reset.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "accounts/native_auth.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "core/core_messages.hpp"
#include "platform/process_liveness.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

std::set<std::string> names_starting(const fs::path &dir, const std::string &prefix) {
  std::set<std::string> names;
  for (const std::string &name : names_in(dir))
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  return names;
}

class ApplicationReset : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The user's home apart from the data root, so a root that covers the home is not
    // also one that covers the data.
    user_home_ = dir("user");
    ::setenv("HOME", user_home_.c_str(), 1);
  }

  // A used isolated root under <home>/<name>/root: a settings file and a note.
  std::shared_ptr<SharedPilot> start(const std::string &name) {
    parent_ = dir(name);
    root_ = parent_ / "root";
    write_file(root_ / kIsolationMarker, kIsolationMarkerText);
    write_file(root_ / "notes.txt", "mine");
    PilotOptions options;
    options.arguments = {"tessary", "--rpc", "--pilot-root", root_.string()};
    auto pilot = init_pilot_state(root_, options);
    EXPECT_TRUE(pilot.ok()) << (pilot.ok() ? "" : pilot.error());
    return pilot.ok() ? *pilot : nullptr;
  }

  fs::path user_home_, parent_, root_;
};

// Where the trace and log roots lie decides which of them get an archive folder of
// their own beside them; the rest is refused before anything is written.
TEST_F(ApplicationReset, TraceAndLogRootsArePlannedOnceOrRefused) {
  struct Case {
    const char *name;
    std::function<void(store::Settings &, const fs::path &root)> place;
    std::string error;                    // empty when the plan is made
    std::vector<fs::path> archived_from;  // the roots given an archive folder
  };
  const fs::path outside = dir("outside");
  write_file(outside / "traces" / "one.jsonl", "{}\n");
  write_file(outside / "logs" / "one.log", "x\n");
  const Case cases[] = {
      {"trace root inside the data root",
       [](store::Settings &s, const fs::path &root) {
         write_file(root / "own-traces" / "a.jsonl", "{}\n");
         s.trace_root = (root / "own-traces").string();
       },
       "",
       {}},
      {"log root the same as the trace root",
       [&](store::Settings &s, const fs::path &) {
         s.trace_root = (outside / "traces").string();
         s.log_root = (outside / "traces").string();
       },
       "",
       {outside / "traces"}},
      {"trace and log roots apart",
       [&](store::Settings &s, const fs::path &) {
         s.trace_root = (outside / "traces").string();
         s.log_root = (outside / "logs").string();
       },
       "",
       {outside / "traces", outside / "logs"}},
      {"trace root missing",
       [&](store::Settings &s, const fs::path &) { s.trace_root = (outside / "none").string(); },
       "",
       {}},
      {"trace root is the home",
       [&](store::Settings &s, const fs::path &) { s.trace_root = user_home_.string(); },
       kResetDataDirTooBroad,
       {}},
      // An isolated root holds the clients' folders, so a root over it is refused for them.
      {"log root holds the data root",
       [](store::Settings &s, const fs::path &root) { s.log_root = root.parent_path().string(); },
       kResetTraceOverlapsClients,
       {}},
      {"trace root is the data root",
       [](store::Settings &s, const fs::path &root) { s.trace_root = root.string(); },
       kResetTraceOverlapsClients,
       {}},
      {"trace root inside the Codex home",
       [](store::Settings &s, const fs::path &root) {
         fs::create_directories(root / "codex" / "traces");
         s.trace_root = (root / "codex" / "traces").string();
       },
       kResetTraceOverlapsClients,
       {}},
  };
  int index = 0;
  for (const Case &c : cases) {
    auto pilot = start("case-" + std::to_string(index++));
    ASSERT_NE(pilot, nullptr) << c.name;
    Dadod &state = *pilot->state;
    c.place(state.settings.settings, root_);
    const std::set<std::string> outside_before = names_in(outside);
    auto job = prepare_application_reset(state, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(job.ok()) << c.name;
      EXPECT_EQ(job.error(), c.error) << c.name;
      EXPECT_TRUE(names_starting(parent_, "tessary-reset-backup-").empty()) << c.name;
      EXPECT_EQ(names_in(outside), outside_before) << c.name;
      continue;
    }
    ASSERT_TRUE(job.ok()) << c.name << ": " << job.error();
    // Each external root has its own numbered archive folder beside it, and every one of
    // its entries moves there; everything else moves into the backup's data.
    std::set<fs::path> archives;
    for (const store::ResetMove &move : job->moves) {
      if (move.destination.parent_path() == job->backup / "data") continue;
      archives.insert(move.destination.parent_path());
      EXPECT_TRUE(std::any_of(c.archived_from.begin(), c.archived_from.end(),
                              [&](const fs::path &r) { return move.source.parent_path() == r; }))
          << c.name << ": " << move.source;
    }
    EXPECT_EQ(archives.size(), c.archived_from.size()) << c.name;
    const std::string id = job->backup.filename().string().substr(std::string("tessary-reset-backup-").size());
    std::set<std::string> expected;
    for (std::size_t i = 0; i < c.archived_from.size(); ++i)
      expected.insert(".tessary-reset-backup-" + id + "-" + std::to_string(i));
    EXPECT_EQ(names_starting(outside, ".tessary-reset-backup-"), expected) << c.name;
    for (const fs::path &archive : archives) fs::remove_all(archive);
  }
}

// The clients' files are planned only when asked for; a missing one is passed over and
// each planned one is kept first in a repair record inside the data root.
TEST_F(ApplicationReset, ClientFilesArePlannedOnlyWhenAskedAndOnlyThoseThatExist) {
  for (const bool with_clients : {false, true}) {
    auto pilot = start(with_clients ? "with-clients" : "without-clients");
    ASSERT_NE(pilot, nullptr);
    write_file(root_ / "codex" / "config.toml", "model = \"mine\"\n");
    write_file(root_ / "claude" / "settings.json", "{\"env\":{}}\n");
    auto job = prepare_application_reset(*pilot->state, with_clients);
    ASSERT_TRUE(job.ok()) << job.error();
    std::vector<fs::path> planned;
    for (const auto &[path, stamp] : job->client_files) planned.push_back(path);
    const std::vector<fs::path> expected =
        with_clients ? std::vector<fs::path>{root_ / "codex" / "config.toml", root_ / "claude" / "settings.json"}
                     : std::vector<fs::path>{};
    EXPECT_EQ(planned, expected) << with_clients;
    EXPECT_EQ(names_starting(root_, "client-repair-").size(), with_clients ? 2u : 0u) << with_clients;
    // The Codex home stays where it is; only the logins in it would move.
    for (const store::ResetMove &move : job->moves) EXPECT_NE(move.source, root_ / "codex") << with_clients;
    EXPECT_EQ(read_file(root_ / "codex" / "config.toml"), "model = \"mine\"\n");
  }
}

// The sign-in rendezvous of the running application is removed by the application on
// its way out, before the worker moves anything: planning to move it would make every
// reset from a window find it gone and stop. The rest of the root is planned as before.
TEST_F(ApplicationReset, SignInRendezvousIsLeftToTheExitingApplication) {
  auto pilot = start("rendezvous");
  ASSERT_NE(pilot, nullptr);
  write_file(root_ / accounts::kNativeAuthSessionFile, "{}");
  auto job = prepare_application_reset(*pilot->state, false);
  ASSERT_TRUE(job.ok()) << job.error();
  std::set<fs::path> sources;
  for (const store::ResetMove &move : job->moves) sources.insert(move.source);
  EXPECT_FALSE(sources.contains(root_ / accounts::kNativeAuthSessionFile));
  EXPECT_TRUE(sources.contains(root_ / "notes.txt"));
}

// A worker that does not say it owns the job in time, says something else, or ends
// without a word is killed, the record is taken back and the state is not resetting.
TEST_F(ApplicationReset, WorkerThatDoesNotReportReadyIsKilledAndTheRecordRemoved) {
  struct Case {
    const char *name;
    std::string script;
  };
  const Case cases[] = {
      {"silent", "echo $$ > \"$PIDFILE\"\nexec sleep 60\n"},
      {"another line", "echo $$ > \"$PIDFILE\"\necho starting\nexec sleep 60\n"},
      {"ends without a line", "echo $$ > \"$PIDFILE\"\nexit 0\n"},
  };
  int index = 0;
  for (const Case &c : cases) {
    auto pilot = start("worker-" + std::to_string(index++));
    ASSERT_NE(pilot, nullptr) << c.name;
    const fs::path pid_file = parent_ / "worker.pid";
    const fs::path script = parent_ / "worker.sh";
    write_file(script, "#!/bin/sh\nPIDFILE='" + pid_file.string() + "'\n" + c.script);
    fs::permissions(script, fs::perms::owner_all);
    Dadod &state = *pilot->state;
    auto job = prepare_application_reset(state, false);
    ASSERT_TRUE(job.ok()) << c.name << ": " << job.error();

    auto launched = launch_reset_worker(state, *job, {script, std::chrono::seconds(3)});
    ASSERT_FALSE(launched.ok()) << c.name;
    EXPECT_EQ(launched.error(), kResetWorkerStartIncomplete) << c.name;
    EXPECT_FALSE(fs::exists(*store::reset_record_path(root_))) << c.name;
    EXPECT_FALSE(state.resetting) << c.name;
    EXPECT_EQ(read_file(root_ / "notes.txt"), "mine") << c.name;
    // The job stays as it was when the worker was started; nothing will resume it.
    auto stored = base::try_parse_json(read_file(store::reset_job_path(job->backup))).value_or(json());
    EXPECT_EQ(base::json_member_or_null(stored, "stage"), "waiting-for-exit") << c.name;
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty()) << c.name;
    EXPECT_FALSE(platform::process_exists(std::stol(pid))) << c.name;
  }
}

}  // namespace
}  // namespace tessary::core
