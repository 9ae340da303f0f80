/*
 * Checks the background update task from the first look at the release feed to the hand-over for
 * installation, together with the progress events sent during a download. A fixture sets up a
 * pilot in a temporary folder, a local feed server and a signing key that the update manager
 * trusts. The rounds run on hooks that replace clock, sleep, events and installation, so hours
 * pass at once and nothing is really installed. The pilot and its update state have separate
 * mutexes, which the tests take only around their own access.
 */
#include "maintenance/automatic_updates.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/release_stamp.hpp"
#include "core/gateway_control.hpp"
#include "core/pilot_dispatch.hpp"
#include "core/pilot_state.hpp"
#include "core/tracing_methods.hpp"
#include "core/update_methods.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "maintenance/release_manifest_fixture.hpp"
#include "maintenance/update_download.hpp"
#include "maintenance/update_service.hpp"
#include "maintenance/update_state.hpp"
#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(QuietInstallWindow, OnlyAtNightAfterFifteenIdleMinutes) {
  // The idle time is in seconds, and 900 is exactly fifteen minutes, so the limit itself counts as
  // idle. Hours 2 and 3 pass and 5 does not. An unknown or infinite idle time is refused, since
  // neither proves that the user is away.
  EXPECT_TRUE(is_quiet_install_window(3, 900.0));
  EXPECT_TRUE(is_quiet_install_window(2, 5000.0));
  EXPECT_FALSE(is_quiet_install_window(14, 5000.0));
  EXPECT_FALSE(is_quiet_install_window(3, 600.0));  // typed ten minutes ago
  EXPECT_FALSE(is_quiet_install_window(5, 5000.0));
  EXPECT_FALSE(is_quiet_install_window(3, std::nullopt));  // no idle monitor answers
  EXPECT_FALSE(is_quiet_install_window(3, std::numeric_limits<double>::infinity()));
}

// Owns a pilot, a feed and a key for one test. The lists record what the hooks saw, and the tests
// steer the task through quiet_ and the files under root_.
class AutomaticUpdates : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("root");
    args_ = {"tessary", "--rpc", "--pilot-root", root_.string()};
    auto shared = core::init_pilot_state(root_, core::PilotOptions{args_});
    ASSERT_TRUE(shared.ok()) << shared.error();
    pilot_ = *shared;
    // Puts in a manager that trusts the fixture's key, as releases signed with key_ would
    // otherwise not verify. It shares the pilot's update_state, so the tests see the same document
    // as the task.
    pilot_->state->updates =
        std::make_shared<UpdateManager>(pilot_->state->update_state, UpdateContext{args_, root_, key_.trusted_keys()});
    setenv("TESSARY_UPDATE_SERVER_URL", feed_.base().c_str(), 1);
  }
  void TearDown() override {
    // The pilot is null when SetUp failed before it was assigned.
    if (pilot_) {
      // The lock must end before pilot_.reset() below, because the mutex is part of the pilot and
      // must not be destroyed while held.
      std::lock_guard lock(pilot_->mutex);
      if (pilot_->state->gateway) (void)core::force_stop_gateway(*pilot_->state);
      pilot_->state->updates.reset();
      (void)core::release_pilot_for_exit(*pilot_->state);
    }
    pilot_.reset();
    unsetenv("TESSARY_UPDATE_SERVER_URL");
    TempHome::TearDown();
  }

  // Hooks whose clock moves only when the task sleeps: each sleep adds what `step`
  // answers for that call (1-based); the task stops at call `rounds`.
  UpdateFlowHooks hooks(int rounds, std::function<milliseconds(int)> step = {}) {
    UpdateFlowHooks h;
    h.elapsed = [this] { return clock_; };
    // Returning false ends the rounds, so with rounds = 2 the second sleep is the last. The count
    // is a fixture member: a test that runs the task again has to set sleeps_ back to 0 first, or
    // the first sleep would already stop it.
    h.sleep = [this, rounds, step](milliseconds span) {
      ++sleeps_;
      clock_ += step ? step(sleeps_) : span;
      // Stores the total number of release requests up to this sleep, so entry k shows what rounds
      // 1 to k+1 have asked for.
      feed_requests_.push_back(feed_.release_requests());
      return sleeps_ < rounds;
    };
    h.quiet_window = [this] { return quiet_; };
    h.emit = [this](const std::string &name, const json &payload) { events_.push_back({name, payload}); };
    h.start_install = [this](const json &prepared) -> Status {
      installs_.push_back(prepared);
      return ok_status();
    };
    return h;
  }

  // A verified download of 1.1.0, as a check and download leave it.
  void download_release() {
    const std::string archive(50'000, 'z');
    feed_.set_release(key_.sign(testing::release_manifest("1.1.0", feed_.base() + "/a.tar.zst", archive)));
    feed_.set_archive(archive);
    core::UpdateState &state = *pilot_->state->update_state;
    UpdateContext context{args_, root_, key_.trusted_keys()};
    ASSERT_EQ(refresh_update_state(state, context, false)["status"], "available");
    std::optional<DownloadJob> job;
    // The start hands its job to the callback instead of running it. The job is kept and run on
    // this thread in the next step, so the download is over when the status is checked.
    ASSERT_TRUE(start_update_download(state, [&](DownloadJob j) { job = std::move(j); }).ok());
    run_update_download(state, context, *job);
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(state.document["status"], "ready") << state.document.dump();
    // Set last, once the download is ready, so that the later rounds may install it without being
    // asked.
    state.document["installMode"] = "automatic";
  }

  // Starts a real gateway without the pilot's own start method. No client is switched on by
  // default and the route check answers with an empty plan, so no client set-up is needed. The
  // stop context gets the same wiring and trace store as the start.
  Status start_gateway_by_hand() {
    core::Dadod &state = *pilot_->state;
    gateway::GatewayStartContext context;
    context.port = gateway::gateway_listen_port(true);
    context.wiring = core::client_wiring_state(state);
    context.wiring.client_default_enabled = [](std::string_view) { return false; };
    context.log_root = state.data_root / "logs";
    context.trace_store = state.trace_store;
    context.io_threads = 1;
    context.check_client_route_ready = []() -> Result<gateway::GatewayRoutePlan> {
      return gateway::GatewayRoutePlan{};
    };
    gateway::GatewayStopContext stop;
    stop.wiring = context.wiring;
    stop.trace_store = state.trace_store;
    return gateway::start_gateway(state.gateway, context, stop);
  }

  testing::ReleaseKey key_;
  testing::FeedServer feed_;
  fs::path root_;
  std::vector<std::string> args_;
  std::shared_ptr<core::SharedPilot> pilot_;
  // Moves only in the sleep hook and is not set back between runs of one test.
  milliseconds clock_{0};
  int sleeps_ = 0;
  // Read by the hook at each call, so a test can change it between runs.
  bool quiet_ = false;
  std::vector<std::size_t> feed_requests_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<json> installs_;
};

TEST_F(AutomaticUpdates, FirstCheckSixSecondsAfterStartThenEveryHalfHour) {
  // The feed announces the running version: nothing to download, so checks go on.
  feed_.set_release(key_.sign(testing::release_manifest(base::release_version(), feed_.base() + "/a.tar.zst", "x")));
  // Call 8 moves the clock from 7 s to 1805 s. That is 1799 s after the check at 6 s, one second
  // short of half an hour, and call 9 adds the missing second.
  run_update_rounds(*pilot_, hooks(10, [](int call) { return milliseconds(call == 8 ? 1'798'000 : 1000); }));
  // Seen at each sleep: the rounds at 1..5 s check nothing, the one at 6 s checks, the
  // next one 29 min 59 s after it does not, the one at 30 min after it does.
  EXPECT_EQ(feed_requests_, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 2}));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().first, "pilot-update");
  EXPECT_EQ(events_.back().second["status"], "up-to-date");
  // Identical snapshots go out once: idle, then checked.
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(AutomaticUpdates, ReadyReleaseIsInstalledOnlyWhenQuietGatewayStoppedAndNotDeclined) {
  download_release();
  // A failed ASSERT in a helper only leaves the helper, so the test has to stop here itself.
  if (HasFatalFailure()) return;

  quiet_ = false;  // daytime, or the user is at the machine
  sleeps_ = 0;
  run_update_rounds(*pilot_, hooks(2));
  EXPECT_TRUE(installs_.empty());

  quiet_ = true;
  // The window is quiet from here on, so the running gateway is the one thing that can hold the
  // installation back.
  ASSERT_TRUE(start_gateway_by_hand().ok());
  sleeps_ = 0;
  run_update_rounds(*pilot_, hooks(2));
  EXPECT_TRUE(installs_.empty()) << "installed while the gateway runs";
  {
    std::lock_guard lock(pilot_->mutex);
    ASSERT_TRUE(core::force_stop_gateway(*pilot_->state).ok());
  }

  testing::write_file(root_ / core::kDeclinedUpdateFile, json({{"version", "1.1.0"}}).dump());
  sleeps_ = 0;
  run_update_rounds(*pilot_, hooks(2));
  EXPECT_TRUE(installs_.empty()) << "installed a declined version";

  // A file that cannot be parsed declines nothing. With the window quiet and the gateway stopped,
  // the release now goes out, and just once although the hooks allow two rounds.
  testing::write_file(root_ / core::kDeclinedUpdateFile, "not json");
  sleeps_ = 0;
  run_update_rounds(*pilot_, hooks(2));
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0]["path"], (root_ / "updates" / "Tessary-1.1.0.tar.zst").string());
}

TEST_F(AutomaticUpdates, InstallCheckRefusesADownloadThatChangedAfterItsVerification) {
  download_release();
  if (HasFatalFailure()) return;
  const fs::path package = root_ / "updates" / "Tessary-1.1.0.tar.zst";
  // Kept so that the good file can be put back after each case.
  const std::string verified = testing::read_file(package);
  struct Case {
    const char *name;
    std::function<void()> change;
    const char *error;
  } cases[] = {
      {"one byte changed, same size",
       [&] {
         std::string bytes = verified;
         // Flipping one bit leaves the size as it was, so only a check of the contents can notice
         // the change.
         bytes[100] = static_cast<char>(bytes[100] ^ 1);
         testing::write_file(package, bytes);
       },
       kPackageAltered},
      {"replaced by a link to a copy",
       [&] {
         // The copy has the verified bytes, so a check of the contents alone would accept it. The
         // refusal has to come from the package being a link.
         testing::write_file(dir("elsewhere") / "copy.tar.zst", verified);
         fs::remove(package);
         fs::create_symlink(dir("elsewhere") / "copy.tar.zst", package);
       },
       kPackageIsLink},
  };
  for (const Case &c : cases) {
    c.change();
    {
      std::lock_guard lock(pilot_->mutex);
      auto answer = core::dispatch_pilot_method(*pilot_->state, "restartAndInstall", json::array());
      EXPECT_EQ(answer.ok() ? std::string("verified") : answer.error(), c.error) << c.name;
    }
    // Removed first, because writing to the path while it is still a link would change the copy
    // and leave the link in place.
    fs::remove(package);
    testing::write_file(package, verified);
  }
  // With the good bytes back the same call succeeds, so the refusals above did not use up the
  // prepared download.
  std::lock_guard lock(pilot_->mutex);
  auto answer = core::dispatch_pilot_method(*pilot_->state, "restartAndInstall", json::array());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["path"], package.string());
}

TEST_F(AutomaticUpdates, DeclinedAvailableReleaseIsNotDownloaded) {
  const std::string archive(1000, 'q');
  feed_.set_release(key_.sign(testing::release_manifest("1.1.0", feed_.base() + "/a.tar.zst", archive)));
  feed_.set_archive(archive);
  testing::write_file(root_ / core::kDeclinedUpdateFile, json({{"version", "1.1.0"}}).dump());
  run_update_rounds(*pilot_, hooks(8));
  // This status can come only from a finished check, so the rounds did get that far. The missing
  // archive request is therefore due to the declined version and not to a check that never ran.
  EXPECT_EQ(events_.back().second["status"], "available");
  EXPECT_EQ(feed_.archive_requests(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "updates"));
}

TEST_F(AutomaticUpdates, ProgressGoesOutWhileDownloadingAndOnceAfter) {
  core::UpdateState &state = *pilot_->state->update_state;
  {
    std::lock_guard lock(state.mutex);
    state.document["status"] = "downloading";
    state.document["percent"] = 50.0;
  }
  int sleeps = 0;
  update_download_progress_task(
      *pilot_,
      [this](const std::string &name, const json &payload) {
        events_.push_back({name, payload});
      },
      [&](milliseconds span) {
        EXPECT_EQ(span, milliseconds(200));
        if (++sleeps == 3) {
          std::lock_guard lock(state.mutex);
          state.document["status"] = "ready";
          state.document["percent"] = 100.0;
        }
        // Ends a pump that misses the change to "ready", which would otherwise loop for ever.
        return sleeps < 10;
      });
  // The wait comes before each snapshot: sleeps 1 and 2 are each followed by a "downloading"
  // event, and sleep 3 by the closing "ready" one. The first two are equal and still both sent.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].second["percent"], 50.0);
  EXPECT_EQ(events_[1].second["status"], "downloading");
  EXPECT_EQ(events_[2].second["status"], "ready");
  EXPECT_EQ(events_[2].first, "pilot-update");
}

// A stop request ends the pump in the middle of its wait, while the download still runs
// (without it, the pump would go on until the download's end).
TEST_F(AutomaticUpdates, ProgressPumpEndsMidWaitOnAStopRequest) {
  core::UpdateState &state = *pilot_->state->update_state;
  {
    std::lock_guard lock(state.mutex);
    state.document["status"] = "downloading";
  }
  std::mutex mutex;
  std::condition_variable sent;
  int events = 0;
  std::stop_source stopping;
  std::promise<void> ended;
  // A thread cannot be joined with a time limit, so the future tells whether the pump has
  // returned.
  std::future<void> pump_ended = ended.get_future();
  std::thread pump([&] {
    update_download_progress_task(
        *pilot_,
        [&](const std::string &, const json &) {
          std::lock_guard lock(mutex);
          ++events;
          sent.notify_all();
        },
        stopping.get_token());
    ended.set_value();
  });
  {
    std::unique_lock lock(mutex);
    // Waits for a first event, so that the stop request meets a pump that is already running and
    // not one that has yet to start.
    EXPECT_TRUE(sent.wait_for(lock, std::chrono::seconds(30), [&] { return events > 0; }));
  }
  stopping.request_stop();
  const bool stopped = pump_ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The failure is noted and reported after the join. Leaving the test early would destroy a
  // running thread object and end the whole process. The lock is gone again before the join, as
  // the pump needs the mutex to see the new status.
  if (!stopped) {
    // Lets a pump that missed the stop end, so that the test can.
    std::lock_guard lock(state.mutex);
    state.document["status"] = "ready";
  }
  pump.join();
  EXPECT_TRUE(stopped) << "the pump went on after the stop request";
}

}  // namespace
}  // namespace tessary::maintenance
