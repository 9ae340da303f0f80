// The update methods in the real window, against a feed on loopback that answers
// nothing a release could be read from: the page is told of the answered update state
// as an event, a refused step tells it nothing, and the start confirmation of a run the
// update helper did not start answers null.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_window_test.hpp"
#include "support/fake_http_server.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;

constexpr const char *kUpdateScript = R"JS("use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));
const events = [];
let seen = () => {};
ipc.listen("pilot-update", (payload) => { events.push(payload); seen(); });
const eventCount = (count) => new Promise((resolve) => {
  seen = () => { if (events.length >= count) resolve(); };
  seen();
});
(async () => {
  const out = {};
  out.checked = await outcome(rpc("checkForUpdates"));
  await eventCount(1);
  out.afterCheck = events.length;
  out.download = await outcome(rpc("downloadUpdate"));
  out.install = await outcome(rpc("restartAndInstall"));
  out.confirmed = await outcome(rpc("confirmUpdateStartup"));
  out.state = await outcome(rpc("getUpdateState"));
  out.events = events;
  await ipc.invoke("pilot_smoke_report", { report: out });
})();
)JS";

class UpdateWindow : public testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    root_ = dir("root");
    fs::remove_all(root_);
    write_page("update test", kUpdateScript);
  }

  fs::path root_;
};

TEST_F(UpdateWindow, AnsweredUpdateStateReachesThePageAndRefusalsDoNot) {
  // Every request gets a page that is no signed release.
  testing::FakeHttpServer feed([](testing::FakeStream &stream) {
    stream.respond(200, {{"content-type", "application/json"}, {"content-length", "2"}});
    stream.write("{}");
    stream.finish();
  });
  auto environment = this->environment();
  environment["TESSARY_UPDATE_SERVER_URL"] = feed.url();
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment);
  ASSERT_TRUE(app.started().ok()) << app.started().error();

  auto reported = wait_for_report(root_, std::chrono::seconds(240));
  ASSERT_TRUE(reported.has_value()) << app.output();
  const json report = *reported;

  ASSERT_TRUE(report["checked"].contains("resolved")) << report.dump(2);
  const json checked = report["checked"]["resolved"];
  EXPECT_EQ(checked["status"], "error") << checked.dump(2);
  EXPECT_TRUE(checked["error"].is_string());
  // The check's answer went out once, whole; the refused download and install added
  // nothing, and no automatic round checks in an isolated root.
  ASSERT_EQ(report["events"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["events"][0], checked);
  EXPECT_EQ(report["afterCheck"], 1);
  EXPECT_EQ(report["download"]["rejected"], "请先检查并选择有效更新") << report.dump(2);
  EXPECT_TRUE(report["install"].contains("rejected")) << report.dump(2);
  EXPECT_TRUE(report["confirmed"].contains("resolved") && report["confirmed"]["resolved"].is_null()) << report.dump(2);
  EXPECT_EQ(report["state"]["resolved"], checked);
  for (const auto &request : feed.requests()) EXPECT_EQ(request.target, "/release.json");
  EXPECT_EQ(feed.requests().size(), 1u);
  // A refused install leaves the application running.
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace tessary::shell
