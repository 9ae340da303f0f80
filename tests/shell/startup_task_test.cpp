// The start-up task of a desktop start without a window.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/pilot_state.hpp"
#include "shell/headless_run.hpp"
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
  run_startup_task(*pilot, err);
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
  run_startup_task(*pilot, err);
  EXPECT_FALSE(pilot->state->gateway.has_value());
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tessary::shell
