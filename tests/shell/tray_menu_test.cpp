// The tray and application menus without a toolkit: which items, which texts, when the
// tray menu is rebuilt, and where each choice goes.
#include "shell/tray_menu.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "fake_shell_app.hpp"
#include "shell/app_menu.hpp"

namespace tessary::shell {
namespace {

using nlohmann::json;
using testing::FakeShellApp;

// Records every menu it is given; fails while `refuse` is set.
class RecordingTrayIcon final : public TrayIcon {
 public:
  Status set_menu(std::vector<MenuItem> items) override {
    // A refused menu is not recorded, so the length of the list counts accepted menus only.
    if (refuse) return fail("the tray went away");
    menus.push_back(std::move(items));
    return ok_status();
  }
  std::vector<std::vector<MenuItem>> menus;
  bool refuse = false;
};

// With the default argument the transition is a JSON null, meaning none. No language is set; tests
// that need one add it.
json snapshot(bool tracing, json transition = nullptr) {
  return {{"tracingEnabled", tracing}, {"traceTransition", std::move(transition)}, {"readiness", json::object()}};
}

// The two flags are tracing and busy. While busy, the trace item and quit are disabled, but
// showing the window and the licences stay available. The initial menu has no trace item at all.
TEST(TrayMenu, ItemsAndTextsFollowTracingAndBusy) {
  const std::vector<MenuItem> off = {
      {"show", "打开 Tessary"}, {"trace-start", "开启 Trace"}, {"licenses", "开源许可证"}, {"quit", "退出 Tessary"}};
  const std::vector<MenuItem> on_busy = {{"show", "打开 Tessary"},
                                         {"trace-stop", "关闭 Trace", false},
                                         {"licenses", "开源许可证"},
                                         {"quit", "退出 Tessary", false}};
  EXPECT_EQ(tray_menu_items({false, false}), off);
  EXPECT_EQ(tray_menu_items({true, true}), on_busy);
  EXPECT_EQ(initial_tray_menu(),
            (std::vector<MenuItem>{{"show", "打开 Tessary"}, {"licenses", "开源许可证"}, {"quit", "退出 Tessary"}}));
}

TEST(TrayMenu, TextsFollowTheInterfaceLanguage) {
  json english = snapshot(true);
  english["language"] = "en";
  const TrayMenuInputs inputs = tray_menu_inputs(english, false);
  EXPECT_EQ(inputs.language, "en");
  EXPECT_EQ(tray_menu_items(inputs), (std::vector<MenuItem>{{"show", "Open Tessary"},
                                                            {"trace-stop", "Turn off Trace"},
                                                            {"licenses", "Open Source Licences"},
                                                            {"quit", "Quit Tessary"}}));
  // The same snapshot with tracing off must change the second entry's id as well as its text.
  english["tracingEnabled"] = false;
  EXPECT_EQ(tray_menu_items(tray_menu_inputs(english, false))[1], (MenuItem{"trace-start", "Turn on Trace"}));
  EXPECT_EQ(initial_tray_menu("de")[0].text, "Tessary öffnen");
}

// Tracing and busy are equal in both builds, so only the language can have caused the second menu.
TEST(TrayMenu, ALanguageChangeRebuildsTheMenu) {
  RecordingTrayIcon icon;
  TrayMenu menu;
  menu.attach(&icon);
  json state = snapshot(false);
  menu.build_tray_menu(state, false);
  state["language"] = "fr";
  menu.build_tray_menu(state, false);
  ASSERT_EQ(icon.menus.size(), 2u);
  EXPECT_EQ(icon.menus[1][0].text, "Ouvrir Tessary");
}

// The text "true" and the number 1 do not count as tracing, and a snapshot that is empty or not
// even an object gives both flags false. Busy comes from either source: a text transition such as
// "stopping", or the caller's own flag. A transition of boolean true is ignored.
TEST(TrayMenu, OnlyABooleanTrueCountsAsTracingAndOnlyATextTransitionAsBusy) {
  struct Case {
    json snapshot;
    bool busy;
    TrayMenuInputs inputs;
  } cases[] = {
      {snapshot(true), false, {true, false}},
      {snapshot(false), false, {false, false}},
      {{{"tracingEnabled", "true"}}, false, {false, false}},
      {{{"tracingEnabled", 1}}, false, {false, false}},
      {json::object(), false, {false, false}},
      {json::array(), false, {false, false}},
      {snapshot(true, "stopping"), false, {true, true}},
      {snapshot(false, true), false, {false, false}},
      {snapshot(false), true, {false, true}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(tray_menu_inputs(c.snapshot, c.busy), c.inputs) << c.snapshot.dump() << " busy " << c.busy;
}

// A rebuild depends on the inputs having changed, so four calls with two different states give two
// menus.
TEST(TrayMenu, TheSameSnapshotTwiceRebuildsOnce) {
  RecordingTrayIcon icon;
  TrayMenu tray;
  tray.attach(&icon);
  tray.build_tray_menu(snapshot(false), false);
  tray.build_tray_menu(snapshot(false), false);
  // The size is asserted before indexing, since a missing menu would otherwise be read out of
  // bounds.
  ASSERT_EQ(icon.menus.size(), 1u);
  EXPECT_EQ(icon.menus[0], tray_menu_items({false, false}));
  tray.build_tray_menu(snapshot(true), false);
  tray.build_tray_menu(snapshot(true), false);
  ASSERT_EQ(icon.menus.size(), 2u);
  EXPECT_EQ(icon.menus[1][1].id, "trace-stop");
}

// While "toggleTracing" runs the trace item and quit are off; they come back after it,
// or stay off while the snapshot still reports a transition.
TEST(TrayMenu, BusyAndTransitionDisableTheTraceItemAndQuit) {
  RecordingTrayIcon icon;
  TrayMenu tray;
  tray.attach(&icon);
  tray.build_tray_menu(snapshot(false), false);
  tray.build_tray_menu(snapshot(false), true);
  // This gives the same inputs as the call before, tracing off and busy, so nothing is rebuilt:
  // four calls make three menus.
  tray.build_tray_menu(snapshot(false, "starting"), false);
  tray.build_tray_menu(snapshot(true), false);
  ASSERT_EQ(icon.menus.size(), 3u);
  // Index 1 is the trace item and index 3 is quit; menu 1 is the busy one and menu 2 the one after
  // the transition.
  EXPECT_FALSE(icon.menus[1][1].enabled);
  EXPECT_FALSE(icon.menus[1][3].enabled);
  EXPECT_TRUE(icon.menus[2][1].enabled);
  EXPECT_EQ(icon.menus[2][1].id, "trace-stop");
}

// The inputs must be remembered only once the icon has accepted the menu. Otherwise the second,
// identical call would be skipped and the list would stay empty.
TEST(TrayMenu, AFailedRebuildIsTriedAgainNextTime) {
  RecordingTrayIcon icon;
  TrayMenu tray;
  tray.attach(&icon);
  icon.refuse = true;
  tray.build_tray_menu(snapshot(false), false);
  icon.refuse = false;
  tray.build_tray_menu(snapshot(false), false);
  EXPECT_EQ(icon.menus.size(), 1u);
}

TEST(TrayMenu, WithoutAnIconNothingIsBuiltAndTheFirstIconGetsItsMenu) {
  RecordingTrayIcon icon;
  TrayMenu tray;
  // With no icon attached this call must not mark the state as built, or the identical call after
  // attaching would do nothing.
  tray.build_tray_menu(snapshot(false), false);
  tray.attach(&icon);
  tray.build_tray_menu(snapshot(false), false);
  EXPECT_EQ(icon.menus.size(), 1u);
}

// Both trace choices show the main window before they emit, and the payload is the wanted state:
// true for start, false for stop. The application menu's "native-quit" and an empty id do nothing
// here.
TEST(TrayMenu, EachChoiceGoesWhereItShould) {
  struct Case {
    const char *id;
    std::vector<std::string> calls;
    json emitted;  // the trace action's payload, null for none
  } cases[] = {
      {"show", {"show main"}, nullptr},
      {"trace-start", {"show main", "emit pilot-trace-action"}, true},
      {"trace-stop", {"show main", "emit pilot-trace-action"}, false},
      {"licenses", {"open licenses Tessary 开源许可证 tessary://localhost/licenses.html?lang=zh-CN"}, nullptr},
      {"quit", {"request_exit 0"}, nullptr},
      {"native-quit", {}, nullptr},
      {"", {}, nullptr},
  };
  for (const auto &c : cases) {
    // A fresh app for each case keeps the calls of one choice out of the next comparison.
    FakeShellApp app;
    on_tray_menu_event(app, c.id, "zh-CN");
    EXPECT_EQ(app.calls(), c.calls) << c.id;
    if (c.emitted.is_null()) continue;
    ASSERT_EQ(app.emitted().size(), 1u) << c.id;
    EXPECT_EQ(app.emitted()[0].payload, c.emitted) << c.id;
  }
}

TEST(AppMenu, ThreeSubmenusInOrderWithTheirItems) {
  const auto &menu = application_menu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].title, "Tessary");
  EXPECT_EQ(menu[1].title, "编辑");
  EXPECT_EQ(menu[2].title, "窗口");
  // The ids are gathered into one flat list, so the comparison covers the order inside each
  // submenu as well as that of the submenus.
  std::vector<std::string> ids;
  for (const auto &submenu : menu)
    for (const auto &item : submenu.items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"about", "licenses", "native-quit", "undo", "redo", "cut", "copy", "paste",
                                           "select-all", "minimize", "zoom", "fullscreen"}));
  EXPECT_EQ(menu[0].items[0].text, "关于 Tessary");
  EXPECT_EQ(menu[0].items[1].text, "开源许可证");
  EXPECT_EQ(menu[0].items[1].role, MenuRole::handler);
  EXPECT_EQ(menu[0].items[2].text, "退出 Tessary");
  EXPECT_EQ(menu[0].items[2].accelerator, "<Primary>q");
  EXPECT_EQ(menu[0].items[2].role, MenuRole::handler);
  // The page keeps its editing keys.
  for (const auto &item : menu[1].items) EXPECT_TRUE(item.accelerator.empty()) << item.id;
}

// In a smoke run the id is printed whether or not the handler acts on it: "show" prints a line but
// causes no call. The tray's "quit" is not an id this handler acts on, so it leaves no trace
// outside a smoke run.
TEST(AppMenu, QuitAndLicencesActAndSmokeRunsPrintEveryChoice) {
  struct Case {
    const char *id;
    bool smoke;
    std::vector<std::string> calls;
    std::string printed;
  } cases[] = {
      {"native-quit", false, {"request_exit 0"}, ""},
      {"native-quit", true, {"request_exit 0"}, "native-menu native-quit\n"},
      {"licenses", false, {"open licenses Tessary 开源许可证 tessary://localhost/licenses.html?lang=zh-CN"}, ""},
      {"show", true, {}, "native-menu show\n"},
      {"quit", false, {}, ""},
  };
  for (const auto &c : cases) {
    FakeShellApp app;
    std::ostringstream printed;
    on_menu_event(app, c.id, c.smoke, printed, "zh-CN");
    EXPECT_EQ(app.calls(), c.calls) << c.id;
    EXPECT_EQ(printed.str(), c.printed) << c.id;
  }
}

// The window's title is in the menus' language, and its page is told the language for its
// heading; a language the menus do not know is not passed on.
TEST(AppMenu, LicencesWindowHasItsSizeAndPage) {
  // Tasks run at once and delays are ignored, so a window opened through a posted task is recorded
  // before open_licenses_window returns. The other methods do nothing and report that no window
  // exists.
  struct Recorder final : public ShellApp {
    void post(std::function<void()> task) override { task(); }
    void post_after(std::chrono::milliseconds, std::function<void()> task) override { task(); }
    void emit(std::string_view, const nlohmann::json &) override {}
    void request_exit(int) override {}
    bool window_exists(std::string_view) const override { return false; }
    std::optional<WindowState> window_state(std::string_view) const override { return std::nullopt; }
    void show_main_window() override {}
    void hide_window(std::string_view) override {}
    void close_window(std::string_view) override {}
    void evaluate_script(std::string_view, std::string) override {}
    void open_window(WebWindowSpec spec) override { specs.push_back(std::move(spec)); }
    std::vector<WebWindowSpec> specs;
  } app;
  open_licenses_window(app, "en");
  open_licenses_window(app, "de");
  // An unknown language falls back to zh-CN for both title and address. Since the given text is
  // not copied into the address, its "&" cannot add a second query parameter.
  open_licenses_window(app, "x&evil=1");
  ASSERT_EQ(app.specs.size(), 3u);
  EXPECT_EQ(app.specs[0].label, "licenses");
  EXPECT_EQ(app.specs[0].title, "Tessary open-source licences");
  EXPECT_EQ(app.specs[0].url, "tessary://localhost/licenses.html?lang=en");
  EXPECT_EQ(app.specs[0].width, 850);
  EXPECT_EQ(app.specs[0].height, 650);
  EXPECT_FALSE(app.specs[0].fit_to_main_monitor);
  EXPECT_EQ(app.specs[1].title, "Open-Source-Lizenzen von Tessary");
  EXPECT_EQ(app.specs[1].url, "tessary://localhost/licenses.html?lang=de");
  EXPECT_EQ(app.specs[2].title, "Tessary 开源许可证");
  EXPECT_EQ(app.specs[2].url, "tessary://localhost/licenses.html?lang=zh-CN");
}

}  // namespace
}  // namespace tessary::shell
