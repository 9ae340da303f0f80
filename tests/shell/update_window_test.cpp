// The update methods in the real window, against a feed on loopback that answers
// nothing a release could be read from: the page is told of the answered update state
// as an event, a refused step tells it nothing, and the start confirmation of a run the
// update helper did not start answers null.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::write_file;

constexpr const char *kUpdatePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>update test</title>
<script src="test.js" defer></script></head><body><p>updates</p></body></html>
)HTML";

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

class UpdateWindow : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    fs::remove_all(root_);
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    write_file(pages_ / "index.html", kUpdatePage);
    write_file(pages_ / "test.js", kUpdateScript);
  }

  testing::XvfbDisplay display_;
  fs::path root_, pages_, runtime_;
};

TEST_F(UpdateWindow, AnsweredUpdateStateReachesThePageAndRefusalsDoNot) {
  // Every request gets a page that is no signed release.
  testing::FakeHttpServer feed([](testing::FakeStream &stream) {
    stream.respond(200, {{"content-type", "application/json"}, {"content-length", "2"}});
    stream.write("{}");
    stream.finish();
  });
  auto environment = platform::current_environment();
  environment["DISPLAY"] = display_.name();
  environment.erase("WAYLAND_DISPLAY");
  environment["GDK_BACKEND"] = "x11";
  environment["NO_AT_BRIDGE"] = "1";
  environment["XDG_RUNTIME_DIR"] = runtime_.string();
  environment["TESSARY_TEST_FRONTEND_DIR"] = pages_.string();
  environment["TESSARY_UPDATE_SERVER_URL"] = feed.url();
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment);
  ASSERT_TRUE(app.started().ok()) << app.started().error();

  auto text = testing::wait_for_file(
      root_ / "native-smoke.json", [](const std::string &content) { return base::try_parse_json(content).has_value(); },
      std::chrono::seconds(240));
  ASSERT_TRUE(text.has_value()) << app.output();
  const json report = *base::try_parse_json(*text);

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
