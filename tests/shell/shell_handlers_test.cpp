/*
 * Calls the shell's handlers directly, with FakeShellApp in place of a real window system. The
 * fake records calls as text and emitted events with their payloads, so a test can compare both
 * content and order. Page loads write startup timings into the isolated root or, in smoke runs,
 * inject the self-test script. State changes travel through a channel to a pump that emits them as
 * page events, and closing that channel is what ends the pump. Activation requests are kept by a
 * relay until an app is attached.
 */
#include "shell/shell_handlers.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "fake_shell_app.hpp"
#include "isolated_pilot.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Calls = std::vector<std::string>;

class ShellHandlers : public testing::IsolatedPilot {
 protected:
  void SetUp() override {
    IsolatedPilot::SetUp();
    // Setting the start 1500 ms back gives pageLoadMs a known lower bound without sleeping.
    context_.started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    context_.backend_open_ms = 12;
    context_.backend_ready_ms = 34;
    context_.data_root = root_;
  }
  fs::path timings_file() const { return root_ / kStartupTimingsFile; }

  PageLoadContext context_;
  testing::FakeShellApp app_;
};

TEST_F(ShellHandlers, FirstFinishedLoadOfTheMainPageWritesTheTimingsOnce) {
  // The loads that must not count come first, which also shows that they do not use up the single
  // write.
  on_page_load(context_, app_, "main", false);
  on_page_load(context_, app_, "dashboard", true);
  EXPECT_FALSE(fs::exists(timings_file())) << "a started load or another window writes nothing";

  on_page_load(context_, app_, "main", true);
  const std::string first = testing::read_file(timings_file());
  auto timings = base::try_parse_json(first);
  ASSERT_TRUE(timings) << first;
  // Serialising the parsed value again and comparing the text checks spacing and key order, which
  // a comparison of values would miss.
  EXPECT_EQ(first, base::wire_json(*timings)) << "compact, keys ascending";
  EXPECT_EQ((*timings)["backendOpenMs"], 12);
  EXPECT_EQ((*timings)["backendReadyMs"], 34);
  EXPECT_GE((*timings)["pageLoadMs"].get<std::uint64_t>(), 1500u);
  EXPECT_EQ((*timings)["pid"], static_cast<long>(::getpid()));
  EXPECT_TRUE((*timings)["openedAt"].get<std::string>().ends_with("+00:00"));

  // With the file gone, a second write would show by its reappearing.
  fs::remove(timings_file());
  on_page_load(context_, app_, "main", true);
  EXPECT_FALSE(fs::exists(timings_file())) << "a reload writes nothing";
  EXPECT_TRUE(app_.calls().empty()) << "no self-test outside smoke runs";
}

TEST_F(ShellHandlers, SmokeRunsShowTheWindowAndInjectOnEveryLoadOfTheMainPageOnly) {
  context_.smoke = true;
  context_.self_test_script = [] { return std::optional<std::string>("check()"); };
  // Unlike the timings, this repeats: both finished main loads show the window and then run the
  // script, and the dashboard load between them adds no call.
  on_page_load(context_, app_, "main", true);
  on_page_load(context_, app_, "dashboard", true);
  on_page_load(context_, app_, "main", true);
  EXPECT_EQ(app_.calls(), Calls({"show main", "script main check()", "show main", "script main check()"}));
}

TEST(StartupTimingsDocument, MillisecondsAreTruncated) {
  PageLoadContext context;
  context.backend_open_ms = 1;
  context.backend_ready_ms = 2;
  // 2,999,999,999 ns is 2999.999999 ms, so truncating gives 2999 where rounding would give 3000.
  const json timings = startup_timings(context, std::chrono::nanoseconds(2'999'999'999), 77, "t");
  EXPECT_EQ(timings,
            json({{"backendOpenMs", 1}, {"backendReadyMs", 2}, {"openedAt", "t"}, {"pageLoadMs", 2999}, {"pid", 77}}));
}

TEST(WindowEvents, CloseHidesTheMainWindowAndDisposesTheDashboard) {
  testing::FakeShellApp app;
  EXPECT_FALSE(on_close_requested(app, "main"));
  EXPECT_TRUE(on_close_requested(app, "dashboard"));
  EXPECT_TRUE(on_close_requested(app, "licenses"));
  // The main window answers false and is only hidden. The dashboard first runs its dispose script,
  // whose optional call does nothing on a page that does not define the function; the licenses
  // window closes without any call.
  EXPECT_EQ(app.calls(), Calls({"hide main", "script dashboard window.__tsyTraceDispose?.()"}));
}

TEST(WindowEvents, ResizeReportsTheResizedWindowsState) {
  testing::FakeShellApp app;
  app.set_window("dashboard", WindowState{true, false, true, false});
  on_window_resized(app, "dashboard");
  // A window the app does not know still gets an event, with fullscreen and maximized false and
  // nativeFrame true.
  on_window_resized(app, "gone");
  auto emitted = app.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "pilot-window");
  EXPECT_EQ(emitted[0].payload, json({{"fullscreen", false}, {"maximized", true}, {"nativeFrame", true}}));
  EXPECT_EQ(emitted[1].payload, json({{"fullscreen", false}, {"maximized", false}, {"nativeFrame", true}}));
}

TEST_F(ShellHandlers, WaitingAnnouncementsGiveOneSnapshotPerBurst) {
  struct Case {
    const char *name;
    std::vector<std::optional<std::string>> sent;
    std::size_t events;
  };
  // The first change does not end a burst even without a reason; a later one without a reason is
  // taken along and ends it. Three reasonless changes therefore give two events: the first two
  // share one and the third has its own. In the last row 70 changes overrun the 64 places, and the
  // loss and the kept changes together still give one event.
  const Case cases[] = {
      {"one", {"a"}, 1},
      {"waiting behind each other", {"a", "b", "c"}, 1},
      {"a reasonless one ends the burst", {"a", "b", std::nullopt, "c", "d"}, 2},
      {"reasonless first still takes the rest", {std::nullopt, "a"}, 1},
      {"a reasonless one is taken along, then ends", {std::nullopt, std::nullopt, std::nullopt}, 2},
      {"fell behind: a change, then the kept ones", std::vector<std::optional<std::string>>(70, "x"), 1},
  };
  for (const Case &c : cases) {
    testing::FakeShellApp app;
    auto changes = std::make_shared<core::StateChanges>(64);
    {
      std::lock_guard lock(pilot_->mutex);
      pilot_->state->state_changes = changes;
    }
    StateChangeReceiver receiver = changes->subscribe();
    for (const auto &reason : c.sent) changes->send(reason);
    // Everything is sent and the channel closed before the pump starts, so the whole burst is
    // waiting and the count does not depend on timing. The close also lets the pump return on this
    // thread once it has taken what was left.
    changes->close();
    pump_state_events(app, *pilot_, std::move(receiver));
    EXPECT_EQ(app.emitted().size(), c.events) << c.name;
    for (const auto &event : app.emitted()) {
      EXPECT_EQ(event.event, "pilot-state") << c.name;
      EXPECT_TRUE(event.payload.contains("readiness")) << c.name;
    }
  }
}

TEST_F(ShellHandlers, PumpSubscribesToTheStatesChannelAndEndsWithIt) {
  auto changes = pilot_->state->state_changes;
  // The pump blocks until its channel closes, so it needs a thread of its own here.
  std::thread pump([&] { run_state_event_pump(app_, *pilot_); });
  // Waits, for ten seconds at most, until the pump has subscribed, so that the change is not sent
  // before there is a receiver for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (changes->receiver_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(changes->receiver_count(), 1u);
  changes->send(std::string("changed"));
  // The event must be out before the channel closes, so that it is seen to come from a running
  // pump.
  ASSERT_TRUE(app_.wait_for_calls(1));
  changes->close();
  pump.join();
  EXPECT_EQ(app_.calls(), Calls({"emit pilot-state"}));
}

TEST_F(ShellHandlers, ClosedChannelEndsThePumpWithoutAnEvent) {
  pilot_->state->state_changes->close();
  run_state_event_pump(app_, *pilot_);
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(ShellHandlers, MetadataRefreshSendsStateThenMetadata) {
  metadata_ui_callback(app_, *pilot_)(json::object());
  auto emitted = app_.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "pilot-state");
  EXPECT_TRUE(emitted[0].payload.contains("readiness"));
  EXPECT_EQ(emitted[1].event, "pilot-metadata");
  // The metadata event carries no data, although the callback was given an object.
  EXPECT_TRUE(emitted[1].payload.is_null());
}

TEST(Activation, RequestsBeforeTheShellRunsShowTheWindowOnceAttached) {
  ActivationRelay relay;
  auto signal = relay.signal();
  signal();
  signal();
  testing::FakeShellApp app;
  relay.attach(app);
  // Two requests made before the attach collapse into one show; afterwards the same signal reaches
  // the app directly, once per request.
  EXPECT_EQ(app.calls(), Calls({"show main"}));
  signal();
  EXPECT_EQ(app.calls(), Calls({"show main", "show main"}));
}

TEST(Activation, NoRequestShowsNothing) {
  ActivationRelay relay;
  testing::FakeShellApp app;
  relay.attach(app);
  EXPECT_TRUE(app.calls().empty());
}

}  // namespace
}  // namespace tessary::shell
