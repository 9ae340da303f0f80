// The start-up task of a desktop start, and how its snapshot reaches the page.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/pilot_state.hpp"
#include "fake_shell_app.hpp"
#include "gateway/gateway_messages.hpp"
#include "shell/headless_run.hpp"
#include "shell/shell_handlers.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;
using testing::write_file;

class StartupTask : public testing::TempHome {
 protected:
  std::shared_ptr<core::SharedPilot> start(const std::vector<std::string> &arguments, const json &settings) {
    const auto root = dir("root");
    core::PilotOptions options{arguments};
    // A first start prepares the root; the settings go in before the second.
    EXPECT_TRUE(core::init_pilot_state(root, options).ok());
    write_file(root / "settings.json", settings.dump(2));
    auto started = core::init_pilot_state(root, options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() ? *started : nullptr;
  }
};

const json kTracingWished = {{"traceDesiredEnabled", true},
                             {"connections", json::array({{{"id", "relay"},
                                                           {"codexProviderId", "relay"},
                                                           {"displayName", "Relay"},
                                                           {"providerPreset", "custom"},
                                                           {"baseUrl", "https://relay.test/v1"},
                                                           {"bearerToken", "sk-relay"},
                                                           {"adapter", "responses"},
                                                           {"codexApiFormat", "responses"},
                                                           {"codexModel", "gpt-test"},
                                                           {"codexContextWindow", 0}}})},
                             {"selected", {{"codex", "relay"}, {"claude", nullptr}}}};

// An isolated root never resumes tracing on its own, whatever the settings wish.
TEST_F(StartupTask, IsolatedRootStartsNoGateway) {
  auto pilot = start({"tessary", "--pilot-root", dir("root").string()}, kTracingWished);
  ASSERT_TRUE(pilot);
  std::ostringstream err;
  EXPECT_FALSE(run_startup_task(*pilot, err).has_value());
  EXPECT_FALSE(pilot->state->gateway.has_value());
  EXPECT_EQ(err.str(), "");
}

// Elsewhere the task replays "resumeTracing", which keeps tracing off when that was the
// user's last choice even with connections selected.
TEST_F(StartupTask, ResumesTracingAsTheUserLeftIt) {
  json off = kTracingWished;
  off["traceDesiredEnabled"] = false;
  auto pilot = start({"tessary", "--data-root", dir("root").string()}, off);
  ASSERT_TRUE(pilot);
  std::ostringstream err;
  auto snapshot = run_startup_task(*pilot, err);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["tracingEnabled"], false);
  EXPECT_TRUE((*snapshot)["lastError"].is_null()) << snapshot->dump();
  EXPECT_FALSE(pilot->state->gateway.has_value());
  EXPECT_EQ(err.str(), "");
}

// A refused resume reaches the page as a snapshot whose lastError is the refusal.
TEST_F(StartupTask, RefusedResumeGivesTheSnapshotWithTheRefusalAsLastError) {
  auto pilot = start({"tessary", "--data-root", dir("root").string()}, {{"traceDesiredEnabled", true}});
  ASSERT_TRUE(pilot);
  std::ostringstream err;
  auto snapshot = run_startup_task(*pilot, err);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["lastError"], gateway::kNoClientConfigured) << snapshot->dump();
  EXPECT_EQ((*snapshot)["tracingEnabled"], false);
  EXPECT_TRUE((*snapshot).contains("readiness"));
  EXPECT_NE(err.str().find(gateway::kNoClientConfigured), std::string::npos);
}

// The snapshot waits for the main page's first finished load, before which no page listens.
TEST_F(StartupTask, SnapshotReachesTheMainPageOnceItHasLoaded) {
  testing::FakeShellApp app;
  StartupStateDelivery delivery(app);
  delivery.deliver({{"lastError", "refused"}});
  delivery.page_loaded("main", false);
  delivery.page_loaded("dashboard", true);
  EXPECT_TRUE(app.emitted().empty());
  delivery.page_loaded("main", true);
  delivery.page_loaded("main", true);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "pilot-state");
  EXPECT_EQ(app.emitted()[0].payload, json({{"lastError", "refused"}}));
  delivery.deliver({{"lastError", nullptr}});
  ASSERT_EQ(app.emitted().size(), 2u);
  EXPECT_EQ(app.emitted()[1].payload, json({{"lastError", nullptr}}));
}

// The task run for the window: its refusal reaches the main page once that has loaded.
TEST_F(StartupTask, RefusedResumeReachesTheMainPageAsLastError) {
  auto pilot = start({"tessary", "--data-root", dir("root").string()}, {{"traceDesiredEnabled", true}});
  ASSERT_TRUE(pilot);
  testing::FakeShellApp app;
  StartupStateDelivery delivery(app);
  std::ostringstream err;
  delivery.run_task(*pilot, err);
  EXPECT_TRUE(app.emitted().empty());
  delivery.page_loaded("main", true);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "pilot-state");
  EXPECT_EQ(app.emitted()[0].payload["lastError"], gateway::kNoClientConfigured);
  EXPECT_TRUE(app.emitted()[0].payload.contains("readiness"));
}

}  // namespace
}  // namespace tessary::shell
