// Every self-test scenario of the real executable, run as a person would run it: a fresh
// isolated root, "--smoke --smoke-exit" and the scenario's switch, on an X server of the
// test's own, with a loopback model service for the requests the scenario sends through
// the gateway. A scenario passes when it left a report with passed true and the process
// ended with 0 shortly after it. The reports (and, for a failed run, the output) are
// copied to "self-test-reports" in the build folder for a person to read.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/model_answers.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ScenarioCase {
  std::string name;
  std::string suite;  // the scenario the switches must choose
  // One start per entry, in order, on the same root; each adds these arguments.
  std::vector<std::vector<std::string>> runs;
  // The check after which the loopback service lets its held answers go.
  std::string release_after;
  // Client programs found installed on the root (stand-in scripts).
  std::vector<std::string> installed = {};
};

std::ostream &operator<<(std::ostream &out, const ScenarioCase &scenario) { return out << scenario.name; }

const std::vector<ScenarioCase> &scenarios() {
  static const std::vector<ScenarioCase> cases = {
      {"comprehensive", "comprehensive", {{}}, ""},
      {"setup_update", "setup-update", {{"--smoke-setup-update"}, {"--smoke-setup-restart"}}, ""},
      {"reminders", "reminders", {{"--smoke-reminders"}}, "exit-confirmation"},
      {"tray", "tray", {{"--smoke-tray", "--smoke-theme"}}, ""},
      {"performance", "performance", {{"--smoke-performance", "--smoke-duration-ms", "3000"}}, ""},
      {"window_lifecycle", "window-lifecycle", {{"--smoke-window-lifecycle"}}, "", {"codex"}},
      {"theme", "theme", {{"--smoke-theme"}}, ""},
      {"application_reset", "application-reset", {{"--smoke-application-reset"}}, ""},
      {"renderer_restart",
       "renderer-restart",
       {{"--smoke-renderer-restart", "1", "--pilot-webview-persistent"},
        {"--smoke-renderer-restart", "2", "--pilot-webview-persistent"}},
       ""},
      // The Models page offers the service switch only for an installed ChatGPT.
      {"provider_switch", "provider-switch", {{"--smoke-provider-switch"}}, "", {"codex"}},
      {"routing", "routing", {{"--smoke-routing"}}, ""},
      {"universal", "universal", {{"--smoke-universal"}}, ""},
  };
  return cases;
}

json response_object(const std::string &text) {
  return {{"id", "resp_smoke"},
          {"object", "response"},
          {"status", "completed"},
          {"model", "pilot-model"},
          {"output",
           json::array({{{"type", "message"},
                         {"id", "msg_smoke"},
                         {"role", "assistant"},
                         {"status", "completed"},
                         {"content",
                          json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}}})},
          {"usage", {{"input_tokens", 12}, {"output_tokens", 3}, {"total_tokens", 15}}}};
}

// A Responses service that says where it was asked ("served <path>"), streamed when
// asked to; a request for the held input waits until the test lets it go.
void answer_model_request(testing::FakeStream &stream, const testing::HeldAnswers &held) {
  const std::string body = testing::read_whole_body(stream);
  const std::string target = stream.request().target;
  if (target.find("/models") != std::string::npos) {
    testing::answer_json(stream, {{"object", "list"}, {"data", json::array({{{"id", "pilot-model"}}})}});
    return;
  }
  auto reply = [target, streamed = body.find("\"stream\":true") != std::string::npos](testing::FakeStream &out) {
    const json response = response_object("served " + target);
    if (!streamed) {
      testing::answer_json(out, response);
      return;
    }
    json created = response;
    created["status"] = "in_progress";
    created["output"] = json::array();
    testing::answer_events(
        out,
        testing::named_event("response.created", {{"response", created}}) +
            testing::named_event(
                "response.output_text.delta",
                {{"item_id", "msg_smoke"}, {"output_index", 0}, {"content_index", 0}, {"delta", "served " + target}}) +
            testing::named_event("response.completed", {{"response", response}}));
  };
  if (body.find("isolated native held smoke") != std::string::npos) {
    held.handler(reply)(stream);
    return;
  }
  reply(stream);
}

fs::path report_folder() { return fs::path(TESSARY_BINARY_PATH).parent_path() / "self-test-reports"; }

class SelfTestScenario : public testing::TempHome, public ::testing::WithParamInterface<ScenarioCase> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    fs::remove_all(root_);
    runtime_ = dir("runtime");
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(report_folder());
  }

  std::map<std::string, std::string> environment() const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    environment.erase("WAYLAND_DISPLAY");
    environment.erase("TESSARY_TEST_FRONTEND_DIR");
    environment["GDK_BACKEND"] = "x11";
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    // The scenarios look for the interface's own (Chinese) texts.
    environment["TSY_SYSTEM_LANGUAGE_TEST"] = "zh_CN.UTF-8";
    return environment;
  }

  testing::XvfbDisplay display_;
  fs::path root_, runtime_;
};

TEST_P(SelfTestScenario, EndsWithAPassedReportAndExitsZero) {
  const ScenarioCase &scenario = GetParam();
  if (!scenario.installed.empty()) testing::prepare_root_with_clients(root_, scenario.installed);
  testing::HeldAnswers held(std::chrono::seconds(90));
  testing::FakeHttpServer upstream([&held](testing::FakeStream &stream) { answer_model_request(stream, held); });
  for (std::size_t run = 0; run < scenario.runs.size(); ++run) {
    const std::string label = scenario.name + (scenario.runs.size() > 1 ? "-" + std::to_string(run + 1) : "");
    const fs::path report_file = root_ / "native-smoke.json";
    fs::remove(report_file);
    std::vector<std::string> arguments = {TESSARY_BINARY_PATH, "--pilot-root",     root_.string(), "--smoke",
                                          "--smoke-exit",      "--smoke-upstream", upstream.url()};
    arguments.insert(arguments.end(), scenario.runs[run].begin(), scenario.runs[run].end());
    const auto started = std::chrono::steady_clock::now();
    testing::DesktopProcess process(arguments, environment());
    ASSERT_TRUE(process.started().ok()) << process.started().error();

    if (!scenario.release_after.empty()) {
      const bool reached =
          testing::wait_for_file(
              root_ / "native-smoke-progress.json",
              [&](const std::string &content) {
                // A scenario that failed earlier reports without getting there.
                if (fs::exists(report_file)) return true;
                auto value = base::try_parse_json(content);
                return value && value->contains("checks") &&
                       (*value)["checks"].dump().find("\"" + scenario.release_after + "\"") != std::string::npos;
              },
              std::chrono::seconds(360))
              .has_value();
      held.release();
      EXPECT_TRUE(reached) << label << ": the scenario never reached " << scenario.release_after;
    }
    auto text = testing::wait_for_file(
        report_file, [](const std::string &content) { return base::try_parse_json(content).has_value(); },
        std::chrono::seconds(360));
    auto exit_code = process.wait_exit(std::chrono::seconds(20));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ scenario ] " << label << " " << elapsed << " ms\n";

    std::error_code ignored;
    fs::copy_file(report_file, report_folder() / (label + ".json"), fs::copy_options::overwrite_existing, ignored);
    fs::copy_file(root_ / "native-smoke-progress.json", report_folder() / (label + "-progress.json"),
                  fs::copy_options::overwrite_existing, ignored);
    const auto report = text ? base::try_parse_json(*text) : std::nullopt;
    const bool passed = report && (*report)["passed"] == true;
    if (!passed) testing::write_file(report_folder() / (label + ".log"), process.output());
    ASSERT_TRUE(report) << label << ": no report\n" << process.output();
    EXPECT_TRUE(passed) << label << ": " << report->dump(2).substr(0, 4000);
    EXPECT_EQ((*report)["suite"], scenario.suite) << "the switches chose another scenario";
    EXPECT_EQ(exit_code, std::optional<int>(0)) << label << ": --smoke-exit did not end the run\n"
                                                << process.output().substr(0, 4000);
    if (!passed || exit_code != std::optional<int>(0)) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SelfTestScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<ScenarioCase> &info) { return info.param.name; });

}  // namespace
}  // namespace tessary::shell
