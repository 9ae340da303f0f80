// The tray and the application menu of the real executable, on an X server and a session
// bus of the test's own: a status notifier watcher stands in for the panel, and the tray
// menu is read and chosen through its D-Bus menu interface.
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "shell/desktop_menus.hpp"
#include "support/test_home.hpp"
#include "tray_host.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::TrayEntry;
using testing::TrayLayout;
using testing::write_file;

// Drives the real executable from both ends and compares the tray menu with what the page did. The
// fixture puts a page and its script in a directory named in the process's environment; the script
// calls the application over IPC, and its progress and report arrive as JSON files under the root,
// which the tests poll. In the other direction a test resizes the main window, which the script's
// widerThan waits for. The long test keeps that order: the page reports a check, the test inspects
// the menu, then it widens the window past the next threshold.
constexpr const char *kTrayPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tray test</title>
<style>body { margin: 0; background: #284b3a; color: #f4f4f4; font: 28px sans-serif; }</style>
<script src="test.js" defer></script>
</head><body><h1 style="margin:40px">Tessary tray test</h1></body></html>
)HTML";

// Both waiters add their listener and then call check() at once, so a condition that already holds
// resolves without any event. widerThan is strict: widerThan(1100) still waits at 1100 and
// resolves at 1101.
constexpr const char *kTrayPageLibrary = R"JS("use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const report = (value) => ipc.invoke("pilot_smoke_report", { report: value });
const progress = (checks) => ipc.invoke("pilot_smoke_progress", { checks });
function visibility(wanted) {
  return new Promise((resolve) => {
    const check = () => {
      if (document.visibilityState !== wanted) return;
      document.removeEventListener("visibilitychange", check);
      resolve();
    };
    document.addEventListener("visibilitychange", check);
    check();
  });
}
// The test tells the page when to go on by widening its window.
function widerThan(width) {
  return new Promise((resolve) => {
    const check = () => {
      if (window.innerWidth <= width) return;
      window.removeEventListener("resize", check);
      resolve();
    };
    window.addEventListener("resize", check);
    check();
  });
}
)JS";

class TrayWindow : public testing::TempHome {
 protected:
  // A failed assertion here keeps the test body from running. The root is deleted after its path
  // is taken, so a run starts without one unless the test writes files into it before start().
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    fs::remove_all(root_);
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    // The XDG rules want the runtime directory open to its owner alone, hence replace: adding bits
    // would leave group and other access in place.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    write_file(pages_ / "index.html", kTrayPage);
  }

  std::map<std::string, std::string> environment(const std::string &bus) const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    // Without this and the forced x11 backend, GTK could open its window on the tester's own
    // Wayland desktop, where the X tools of these tests would not find it.
    environment.erase("WAYLAND_DISPLAY");
    environment["GDK_BACKEND"] = "x11";
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    environment["TESSARY_TEST_FRONTEND_DIR"] = pages_.string();
    // The menu's items are compared by their texts, which follow the interface language.
    environment["TSY_SYSTEM_LANGUAGE_TEST"] = "zh-CN";
    // An empty bus erases the variable instead of setting it empty, so that the address of the
    // tester's own session bus is not inherited.
    if (bus.empty())
      environment.erase("DBUS_SESSION_BUS_ADDRESS");
    else
      environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return environment;
  }
  std::unique_ptr<DesktopProcess> start(const std::string &bus) {
    return std::make_unique<DesktopProcess>(
        std::vector<std::string>{TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment(bus));
  }
  // The library goes first because the script uses its constants as soon as it runs. Call this
  // before start(), since the page loads test.js when the window opens.
  void write_test(const std::string &script) { write_file(pages_ / "test.js", kTrayPageLibrary + script); }

  bool wait_for_progress(const std::string &check) {
    return testing::wait_for_file(root_ / "native-smoke-progress.json",
                                  [&](const std::string &content) {
                                    // A file that is missing its end or its list counts as not
                                    // there yet, and the wait goes on; false comes back only when
                                    // the wait runs out.
                                    auto value = base::try_parse_json(content);
                                    if (!value || !value->contains("checks")) return false;
                                    for (const auto &entry : (*value)["checks"])
                                      if (entry == check) return true;
                                    return false;
                                  })
        .has_value();
  }
  // Any text that parses as JSON ends the wait, a report of an error included, so callers still
  // have to look at the content.
  std::optional<json> wait_for_report() {
    auto text = testing::wait_for_file(root_ / "native-smoke.json", [](const std::string &content) {
      return base::try_parse_json(content).has_value();
    });
    if (!text) return std::nullopt;
    return base::try_parse_json(*text);
  }
  std::vector<std::string> windows(const std::string &title) const {
    return testing::visible_windows(display_.name(), title);
  }
  // Lets the page go on past `widerThan(width - 20)`.
  void widen_main_window(int width) {
    // main[0] needs exactly one match. A failed assertion returns from this helper only; the
    // caller goes on and fails at its next wait.
    auto main = windows("Tessary");
    ASSERT_EQ(main.size(), 1u);
    ASSERT_TRUE(
        testing::run_x_tool(display_.name(), {"xdotool", "windowsize", main[0], std::to_string(width), "640"}).ok());
  }

  testing::XvfbDisplay display_;
  fs::path root_, pages_, runtime_;
};

// Drops ids and revision, so that two layouts compare equal when they show the same labels and
// enabled states in the same order.
std::vector<std::pair<std::string, bool>> shown(const TrayLayout &layout) {
  std::vector<std::pair<std::string, bool>> entries;
  for (const TrayEntry &entry : layout.entries) entries.emplace_back(entry.label, entry.enabled);
  return entries;
}

std::optional<int> entry_id(const TrayLayout &layout, const std::string &label) {
  for (const TrayEntry &entry : layout.entries)
    if (entry.label == label) return entry.id;
  return std::nullopt;
}

// Counts matches that do not overlap, since the search goes on behind each match: "aa" in "aaaa"
// is found at 0 and 2, which makes 2. The part must not be empty, or the search would never move
// on.
std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The watcher has to be up before the application starts, so that the tray item finds it. Being
// declared first, it also outlives the process.
TEST_F(TrayWindow, MenuFollowsTracingRebuildsOnlyOnChangeAndShowBringsTheWindowBack) {
  testing::TrayHost host(dir("bus"), true);
  ASSERT_TRUE(host.started().ok()) << host.started().error();
  // Tracing needs a client routed to a saved connection (never called here).
  write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  write_file(root_ / "codex" / "config.toml", "model = \"my-model\"\n");
  // The thresholds 1100, 1150 and 1200 are passed by the widths 1140, 1190 and 1240 below; each
  // width stays under the next threshold, so one resize releases one step. A call that throws ends
  // the script with an error report, which the shownAgain check then prints.
  write_test(R"JS(
(async () => {
  try {
    await rpc("getState");
    await progress(["ready"]);
    await widerThan(1100);
    await rpc("getState");
    await rpc("getState");
    await progress(["same-twice"]);
    await widerThan(1150);
    const saved = await rpc("saveProvider", [{ id: "", displayName: "Test Service", baseUrl: "http://127.0.0.1:9/v1",
      adapter: "chat-completions", bearerToken: "sk-test", codexModel: "test-model" }]);
    await rpc("switchClientProvider", [{ client: "codex", providerId: saved.connections[0].id, takeOverExternalConfig: true }]);
    await rpc("toggleTracing", [true]);
    await progress(["tracing"]);
    await widerThan(1200);
    await rpc("closeWindow");
    await visibility("hidden");
    await progress(["hidden"]);
    await visibility("visible");
    await report({ shownAgain: true });
  } catch (error) {
    await report({ error: String(error) });
  }
})();
)JS");
  auto app = start(host.address());
  ASSERT_TRUE(app->started().ok()) << app->started().error();
  ASSERT_TRUE(host.wait_for_item()) << app->output();
  ASSERT_TRUE(wait_for_progress("ready")) << app->output();

  // Tracing off: the four items, all enabled.
  const std::vector<std::pair<std::string, bool>> off = {
      {"打开 Tessary", true}, {"开启 Trace", true}, {"开源许可证", true}, {"退出 Tessary", true}};
  std::optional<TrayLayout> first;
  // The first menu (three items) is replaced by the built one as soon as the loop runs.
  ASSERT_TRUE(testing::wait_until([&] {
    auto layout = host.menu_layout();
    // The layout kept is the very one that matched, so its revision belongs to these four items
    // and can be compared later.
    if (layout && shown(*layout) == off) first = *layout;
    return first.has_value();
  })) << app->output();
  EXPECT_EQ(app->output().find(kNoTrayHost), std::string::npos);
  const std::size_t registered = host.registrations();

  // Two core methods with the same tracing state: the menu is not rebuilt.
  widen_main_window(1140);
  ASSERT_TRUE(wait_for_progress("same-twice")) << app->output();
  // One read without polling is enough: the page reports "same-twice" only after both calls were
  // answered.
  auto same = host.menu_layout();
  ASSERT_TRUE(same) << same.error();
  // The texts alone would not show a rebuild, because a rebuilt menu could carry the same items;
  // the revision does.
  EXPECT_EQ(same->revision, first->revision);
  EXPECT_EQ(shown(*same), off);

  // Tracing on: the menu shows the stop item, changed in place: the item does not register
  // with the watcher again (each registration makes a panel rebuild the icon).
  widen_main_window(1190);
  ASSERT_TRUE(wait_for_progress("tracing")) << app->output();
  std::optional<TrayLayout> on;
  const std::vector<std::pair<std::string, bool>> tracing = {
      {"打开 Tessary", true}, {"关闭 Trace", true}, {"开源许可证", true}, {"退出 Tessary", true}};
  ASSERT_TRUE(testing::wait_until([&] {
    auto layout = host.menu_layout();
    if (layout && shown(*layout) == tracing) on = *layout;
    return on.has_value();
  })) << app->output();
  EXPECT_EQ(host.registrations(), registered);

  // Hidden by the page, brought back by the tray's "show".
  widen_main_window(1240);
  ASSERT_TRUE(wait_for_progress("hidden")) << app->output();
  // The page reports "hidden" only once its own visibility changed, so the window can be looked
  // for at once.
  EXPECT_TRUE(windows("Tessary").empty());
  auto show = entry_id(*on, "打开 Tessary");
  ASSERT_TRUE(show);
  ASSERT_TRUE(host.click(*show).ok());
  // The script waits for visibility "visible" before it reports, so a report with shownAgain
  // depends on the click having worked.
  auto report = wait_for_report();
  ASSERT_TRUE(report) << app->output();
  EXPECT_EQ((*report)["shownAgain"], true) << report->dump();
  EXPECT_EQ(windows("Tessary").size(), 1u);
  EXPECT_TRUE(app->wait_for_output("native-menu show\n")) << app->output();

  // The licences, chosen twice: one window.
  auto licences = entry_id(*on, "开源许可证");
  ASSERT_TRUE(licences);
  ASSERT_TRUE(host.click(*licences).ok());
  // The window must be up before the second click, which is meant to meet a window already open.
  ASSERT_TRUE(testing::wait_until([&] { return windows("Tessary 开源许可证").size() == 1; })) << app->output();
  ASSERT_TRUE(host.click(*licences).ok());
  // Waiting for the second output line proves that the second click was handled. Counting windows
  // earlier could find one merely because the click was still on its way.
  EXPECT_TRUE(app->wait_for_output("native-menu licenses\n", 2)) << app->output();
  EXPECT_EQ(windows("Tessary 开源许可证").size(), 1u);

  // The default action of SIGTERM would kill the process; status 0 asks for an orderly end
  // instead.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

// No panel on the bus (here: no bus at all): the window works, one line says so, and the
// application menu's quit key ends the run.
TEST_F(TrayWindow, WithoutATrayHostTheWindowWorksAndTheQuitKeyExits) {
  write_test(R"JS(
(async () => {
  const state = await rpc("getState");
  await report({ phase: state.readiness.startupPhase });
})();
)JS");
  auto app = start("");
  ASSERT_TRUE(app->started().ok()) << app->started().error();
  auto report = wait_for_report();
  ASSERT_TRUE(report) << app->output();
  EXPECT_EQ((*report)["phase"], "ready");
  // The line is awaited because output and report file arrive by separate ways, in no fixed order.
  ASSERT_TRUE(app->wait_for_output(kNoTrayHost)) << app->output();
  auto main = windows("Tessary");
  ASSERT_EQ(main.size(), 1u);
  // No window manager runs here to hand out the focus, and the key goes to the focused window;
  // --sync waits until the focus has moved.
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowfocus", "--sync", main[0]}).ok());
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "key", "ctrl+q"}).ok());
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
  // Counted after the exit, when no further line can follow, so a notice repeated late in the run
  // would show.
  EXPECT_EQ(occurrences(app->output(), kNoTrayHost), 1u) << app->output();
  EXPECT_EQ(occurrences(app->output(), "native-menu native-quit\n"), 1u) << app->output();
}

}  // namespace
}  // namespace tessary::shell
