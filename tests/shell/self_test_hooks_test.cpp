/*
 * Drives the hooks that a self-test page calls on the main layer, and checks who may call them,
 * how they validate their arguments and what they do to the app. The fixture's call() registers
 * the hooks on a new MainLayer for the given command line and dispatches one method as the window
 * "main". The fake app, the fake windows and the isolated root outlive the single call, so a test
 * can change them between two calls. The last two tests need no layer: they check the functions
 * that build a model request and choose a scenario.
 */
#include "shell/self_test_hooks.hpp"

#include <gtest/gtest.h>

#include "core/pilot_dispatch.hpp"
#include "fake_shell_app.hpp"
#include "isolated_pilot.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/self_test_scenarios.hpp"
#include "support/fake_http_server.hpp"
#include "support/model_answers.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Windows that answer what the test set and write down what they were asked.
class FakeWindows final : public SelfTestWindows {
 public:
  // Grants exactly the size asked for, so the differences expected in the resize test come from
  // the page size alone. The request is written down before a refusal, so a failed attempt is
  // recorded too.
  Result<NativeSize> resize_main(int width, int height) override {
    asked.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
    if (refuse_resize) return fail("no");
    return NativeSize{width, height};
  }
  Result<std::map<std::string, std::string>> themes() override {
    return std::map<std::string, std::string>{{"main", "night"}};
  }
  Result<int> window_count() override { return 2; }
  Result<json> dashboard_window(std::string_view action) override {
    asked.push_back("dashboard " + std::string(action));
    return json(nullptr);
  }
  bool refuse_resize = false;
  Calls asked;
};

class SelfTestHooks : public testing::IsolatedPilot {
 protected:
  // Calls `method` on a main layer set up for a run with `arguments`.
  Result<json> call(const std::vector<std::string> &arguments, const std::string &method, json args = json::array()) {
    // Hooks are chosen by the command line, so a new layer is needed for each set of arguments.
    MainLayer layer(app_, pilot_, arguments);
    add_self_test_hooks(layer, windows_);
    return layer.dispatch_main_method("main", method, args);
  }
  // Starts from the fixture's own arguments, which make the run count as isolated; "--smoke" alone
  // does not, as the first test shows with its bare command line.
  std::vector<std::string> isolated_smoke(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = arguments_;
    arguments.push_back("--smoke");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  // An override replaces the base version, so the isolated root and pilot exist only if it is
  // called here.
  void SetUp() override {
    IsolatedPilot::SetUp();
    app_.set_window("main");
  }

  testing::FakeShellApp app_;
  FakeWindows windows_;
};

// Turns an unexpected success into readable text, so that a comparison with the expected refusal
// fails and shows the answer instead of asking a successful result for its error.
std::string refusal(const Result<json> &answer) { return answer.ok() ? "answered " + answer->dump() : answer.error(); }

TEST_F(SelfTestHooks, HooksAreUnknownOutsideSmokeRunsAndIsolatedOnesOutsideIsolatedRoots) {
  // Without --smoke these hooks answer just as an unknown method would, so a page cannot tell that
  // they exist.
  for (const std::string method : {"smokeContext", "smokeResizeWindow", "smokeRequest", "smokeResources"})
    EXPECT_EQ(refusal(call(arguments_, method)), core::unsupported_method_text(method)) << method;
  // The tray action is the exception: it is known in a normal run and says why it refuses.
  EXPECT_EQ(refusal(call(arguments_, "smokeTrayAction", {true})), kSmokeOnlyIsolated);

  // Leaves out the fixture's arguments: a smoke run that is not isolated. It still has
  // smokeContext, but not the hooks listed here.
  const std::vector<std::string> smoke_only = {"tessary", "--smoke"};
  for (const std::string method : {"smokeResources", "smokeSetupContext", "smokeExternalClientConflict"})
    EXPECT_EQ(refusal(call(smoke_only, method)), core::unsupported_method_text(method)) << method;
  EXPECT_TRUE(call(smoke_only, "smokeContext").ok());
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeClientRequest", {"codex", "a"})),
            core::unsupported_method_text("smokeClientRequest"))
      << "only the provider-switch scenario sends client requests";
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(SelfTestHooks, ResizeRefusesMissingSizesAndAPageLargerThanTheWindow) {
  // Each row gets one check further than those before it: width, height, page width, page height,
  // and last the comparison, where a page of 801 does not fit a window of 800. A width given as
  // the string "800" counts as missing.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "缺少测试窗口尺寸"},
      {{{{"height", 600}}}, "缺少宽度"},
      {{{{"width", "800"}, {"height", 600}}}, "缺少宽度"},
      {{{{"width", 800}}}, "缺少高度"},
      {{{{"width", 800}, {"height", 600}}}, "缺少网页宽度"},
      {{{{"width", 800}, {"height", 600}, {"viewport", {{"width", 800}}}}}, "缺少网页高度"},
      {{{{"width", 800}, {"height", 600}, {"viewport", {{"width", 801}, {"height", 600}}}}},
       "测试网页尺寸超出原生窗口"},
  };
  for (const auto &[args, text] : cases)
    EXPECT_EQ(refusal(call(isolated_smoke(), "smokeResizeWindow", args)), text) << args;

  auto answer = call(isolated_smoke(), "smokeResizeWindow",
                     {{{"width", 800}, {"height", 600}, {"viewport", {{"width", 790}, {"height", 560}}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Window size minus page size: 800 - 790 = 10 and 600 - 560 = 40.
  EXPECT_EQ((*answer)["nativeInset"], json({{"width", 10}, {"height", 40}}));
  EXPECT_EQ((*answer)["width"], 800);

  // The same arguments without a viewport gave "缺少网页宽度" above. Now the failed resize is reported
  // instead, so the window is resized before the page size is looked at.
  windows_.refuse_resize = true;
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeResizeWindow", {{{"width", 800}, {"height", 600}}})),
            "无法调整测试窗口");
}

TEST_F(SelfTestHooks, TrayActionShowsTheWindowAndAsksThePageOnlyForABoolean) {
  // A string and a missing argument are refused before the window is shown, which the empty call
  // list confirms.
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeTrayAction", {"on"})), core::kInvalidSwitch);
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeTrayAction")), core::kInvalidSwitch);
  EXPECT_TRUE(app_.calls().empty());
  ASSERT_TRUE(call(isolated_smoke(), "smokeTrayAction", {false}).ok());
  // The window is shown first and the page asked second.
  EXPECT_EQ(app_.calls(), Calls({"show main", "emit pilot-trace-action"}));
  // The payload is the bare boolean, and false is passed on like any other value, not treated as
  // absent.
  EXPECT_EQ(app_.emitted().at(0).payload, false);
}

TEST_F(SelfTestHooks, NoticeIsEmittedUnchangedAndAMissingOneRefused) {
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeNotice")), "缺少测试通知");
  // "extra" stands for a field the hook has no rule for; it has to reach the page too.
  const json notice = {{"message", "测试"}, {"type", "warning"}, {"extra", {1, 2}}};
  ASSERT_TRUE(call(isolated_smoke(), "smokeNotice", {notice}).ok());
  ASSERT_EQ(app_.emitted().size(), 1u);
  EXPECT_EQ(app_.emitted()[0].event, "pilot-notice");
  EXPECT_EQ(app_.emitted()[0].payload, notice);
}

TEST_F(SelfTestHooks, ContextReadsTheSwitchesAndRefusesAnUpstreamOffThisMachine) {
  // Without further switches every value is still present, as null or false, so the page can read
  // all four keys.
  auto plain = call(isolated_smoke(), "smokeContext");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(
      *plain,
      json(
          {{"upstream", nullptr}, {"physical", false}, {"nativeOfficial", false}, {"performanceDurationMs", nullptr}}));
  auto full = call(
      isolated_smoke({"--smoke-upstream", "http://localhost:9/x", "--smoke-physical", "--smoke-duration-ms", "2500"}),
      "smokeContext");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ((*full)["upstream"], "http://localhost:9/x");
  EXPECT_EQ((*full)["physical"], true);
  // The switch's text "2500" arrives as a number.
  EXPECT_EQ((*full)["performanceDurationMs"], 2500);
  // Each address breaks one rule: https even on the loopback address, a host on another machine,
  // and a user name with a password in front of a loopback host.
  for (const std::string upstream : {"https://127.0.0.1:9", "http://10.0.0.1:9", "http://u:p@127.0.0.1:9"})
    EXPECT_EQ(refusal(call(isolated_smoke({"--smoke-upstream", upstream}), "smokeContext")), "smoke 只允许本地测试服务")
        << upstream;
  // Has to run before the marker is written below: the root is shared by both calls, and null is
  // expected only while the file is absent.
  auto setup = call(isolated_smoke({"--smoke-setup-update"}), "smokeSetupContext");
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ(*setup, json({{"update", true}, {"restarted", nullptr}}));
  // The marker an update's relaunched version left.
  const json marker = {{"binary", "/opt/tessary/bin/tessary"}, {"pid", 42}, {"version", "1.1.0"}};
  testing::write_file(root_ / kUpdateRestartedMarker, marker.dump());
  auto restarted = call(isolated_smoke({"--smoke-setup-restart"}), "smokeSetupContext");
  ASSERT_TRUE(restarted.ok());
  // "update" follows the switch and "restarted" follows the file, whose content is passed on
  // whole.
  EXPECT_EQ(*restarted, json({{"update", false}, {"restarted", marker}}));
}

TEST_F(SelfTestHooks, ClientRequestAsksTheLocalTestServiceAndPassesItsAnswerOn) {
  // Echoes the requested path, so the answer shows which address the hook built from its
  // arguments.
  testing::FakeHttpServer service([](testing::FakeStream &stream) {
    testing::read_whole_body(stream);
    testing::answer_json(stream, {{"asked", stream.request().target}});
  });
  const auto with = [&](const std::string &upstream) {
    return isolated_smoke({"--smoke-provider-switch", "--smoke-upstream", upstream});
  };
  // The client is checked before the service, and both have to be present before their values are
  // judged: "cursor" is not an accepted client, "c" not an accepted service.
  const std::vector<std::pair<json, std::string>> refused = {
      {json::array(), "缺少测试客户端"},
      {{"codex"}, "缺少测试服务"},
      {{"cursor", "a"}, "无效的本地客户端测试"},
      {{"codex", "c"}, "无效的本地客户端测试"},
  };
  for (const auto &[args, text] : refused)
    EXPECT_EQ(refusal(call(with(service.url()), "smokeClientRequest", args)), text);
  EXPECT_EQ(refusal(call(isolated_smoke({"--smoke-provider-switch"}), "smokeClientRequest", {"codex", "a"})),
            "缺少本地测试服务");
  // Stricter than smokeContext, which accepts an upstream on "localhost" above: here the same host
  // name is refused.
  EXPECT_EQ(refusal(call(with("http://localhost:9"), "smokeClientRequest", {"codex", "a"})),
            "客户端验收只允许本地服务");
  // Proves that the refusals happen before anything is sent; the count of 1 further down relies on
  // it.
  EXPECT_EQ(service.requests().size(), 0u);

  auto answer = call(with(service.url()), "smokeClientRequest", {"claude", "b"});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Client and service become the last two parts of the path: "claude" and "b" give
  // "/control/run/claude/b".
  EXPECT_EQ(*answer, json({{"asked", "/control/run/claude/b"}}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "POST");
}

TEST_F(SelfTestHooks, RequestNeedsARunningGateway) {
  // No gateway is started in this test, so both hooks have to stop before they touch the app.
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeRequest")), kSmokeGatewayDown);
  EXPECT_EQ(refusal(call(isolated_smoke(), "smokeExternalClientConflict")), "隔离 Gateway 未运行");
  EXPECT_TRUE(app_.calls().empty()) << "nothing is hidden without a gateway";
}

TEST(SmokeModelRequest, BuildsTheRequestItsArgumentAsksFor) {
  // A null argument, as when the page passes none, gives the plain request.
  auto plain = smoke_model_request(json());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->path, "/v1/responses");
  EXPECT_EQ(plain->body, json({{"model", "pilot-model"}, {"input", "isolated native WebKit smoke"}}));
  EXPECT_FALSE(plain->toggle_visibility);
  // A bare true changes the visibility flag, while the objects below choose the content of the
  // request.
  EXPECT_TRUE(smoke_model_request(true)->toggle_visibility);

  EXPECT_EQ(smoke_model_request({{"hold", true}})->body["input"], "isolated native held smoke");
  auto tool = smoke_model_request({{"tool", true}});
  // For a tool turn the input is a list of messages instead of a plain string, so its size is
  // asserted before an element is read.
  ASSERT_EQ(tool->body["input"].size(), 1u);
  EXPECT_EQ(tool->body["input"][0]["content"], "isolated WebKit tool turn");
  auto result = smoke_model_request({{"toolResult", true}});
  // The follow-up turn holds three items; the second is the tool call and the third its output.
  ASSERT_EQ(result->body["input"].size(), 3u);
  EXPECT_EQ(result->body["input"][1]["call_id"], "webview-tool-call");
  EXPECT_EQ(result->body["input"][1]["name"], "lookup");
  EXPECT_EQ(result->body["input"][2]["output"], "isolated read-only result");

  // This client speaks the chat completions form: another path and model, a streamed answer, and
  // the text under "messages" instead of "input".
  auto opencode = smoke_model_request({{"client", "opencode"}});
  EXPECT_EQ(opencode->path, "/clients/opencode/v1/chat/completions");
  EXPECT_EQ(opencode->body["model"], "gpt-4.1");
  EXPECT_EQ(opencode->body["stream"], true);
  EXPECT_EQ(opencode->body["messages"][0]["content"], "isolated native WebKit smoke");
  // "codex" is valid for smokeClientRequest but not here.
  EXPECT_EQ(smoke_model_request({{"client", "codex"}}).error(), "无效隔离测试客户端");
}

TEST(SelfTestScenarioChoice, FirstSwitchOfTheTableWinsAndNoneGivesTheComprehensiveOne) {
  // In the rows with two scenario switches the winner stands second on the command line, so taking
  // the first argument would fail. "--smoke-trayx" shows that a switch must match as a whole, and
  // the "2" after a switch does not disturb the choice.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"tessary", "--smoke"}, "comprehensive"},
      {{"tessary", "--smoke-theme", "--smoke-tray"}, "tray"},
      {{"tessary", "--smoke-universal", "--smoke-setup-restart"}, "setup-update"},
      {{"tessary", "--smoke-renderer-restart", "2"}, "renderer-restart"},
      {{"tessary", "--smoke-routing", "--smoke-provider-switch"}, "provider-switch"},
      {{"tessary", "--smoke-trayx"}, "comprehensive"},
  };
  for (const auto &[arguments, name] : cases) EXPECT_EQ(select_self_test_scenario(arguments).name, name);
  const std::string script = self_test_script(select_self_test_scenario({"tessary", "--smoke-tray"}));
  EXPECT_NE(script.find("pilot_smoke_report"), std::string::npos) << "the prelude ends every scenario with a report";
  // The script closes a function and calls it at once with the scenario's name, which is how the
  // shared code learns what to run.
  EXPECT_NE(script.find("})(\"tray\");"), std::string::npos);
}

}  // namespace
}  // namespace tessary::shell
