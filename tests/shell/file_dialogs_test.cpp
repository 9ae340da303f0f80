// The file and folder dialogs of the real window, driven by keyboard on an X server of
// the test's own with a window manager (no desktop portal there, so the toolkit shows its
// own dialog): the typed choice is answered as its path, a dismissed dialog as null, and
// the title says which dialog the page asked for. The toolkit's settings come from a key
// file of the test, so the dialogs open on a folder rather than the recent files, where
// a typed path is not taken as the choice.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_window_test.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::write_file;

// One dialog after the other, each left open until the test closes it.
constexpr const char *kDialogScript = R"JS("use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));
(async () => {
  const out = {};
  out.clientFolder = await outcome(rpc("chooseDirectory", [{ kind: "client" }]));
  out.folderCancelled = await outcome(rpc("chooseDirectory"));
  out.importFile = await outcome(rpc("chooseConfigurationImportFile"));
  out.importCancelled = await outcome(rpc("chooseConfigurationImportFile"));
  await ipc.invoke("pilot_smoke_report", { report: out });
})();
)JS";

class FileDialogs : public testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    root_ = dir("root");
    fs::remove_all(root_);
    write_page("dialogs test", kDialogScript);
    settings_ = dir("settings");
    write_file(settings_ / "glib-2.0" / "settings" / "keyfile",
               "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\nlocation-mode='filename-entry'\n");
  }
  std::map<std::string, std::string> environment() const {
    auto environment = PageWindowTest::environment();
    environment.erase("GTK_USE_PORTAL");
    environment["GSETTINGS_BACKEND"] = "keyfile";
    environment["XDG_CONFIG_HOME"] = settings_.string();
    // The dialogs are found by their titles, which follow the interface language.
    environment["TSY_SYSTEM_LANGUAGE_TEST"] = "zh-CN";
    return environment;
  }
  void start_window_manager() {
    window_manager_ =
        std::make_unique<DesktopProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, environment());
    ASSERT_TRUE(window_manager_->started().ok());
    ASSERT_TRUE(testing::wait_until([&] {
      auto answer = testing::run_x_tool(display_.name(), {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return answer && answer->find("window id") != std::string::npos;
    }));
  }
  // The X id of the dialog titled `title`, once it shows.
  std::string wait_for_dialog(const std::string &title) {
    std::string id;
    testing::wait_until(
        [&] {
          auto found = testing::visible_windows(display_.name(), title);
          if (!found.empty()) id = found.front();
          return !id.empty();
        },
        std::chrono::seconds(120));
    return id;
  }
  // A dialog can show before it takes input, and the keys sent then are lost (the folder
  // view stays, the location field never opens). The keys go to the same window again
  // until it closes, so a slow start cannot fail the test, nor a retry reach the next
  // dialog of the same title.
  void send_until_closed(const std::string &title, const std::string &id,
                         const std::vector<std::vector<std::string>> &keys) {
    bool closed = false;
    for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
      for (const auto &argv : keys) {
        if (!testing::run_x_tool(display_.name(), argv).ok()) break;  // closed meanwhile
      }
      closed = testing::wait_until(
          [&] {
            const auto shown = testing::visible_windows(display_.name(), title);
            return std::find(shown.begin(), shown.end(), id) == shown.end();
          },
          std::chrono::seconds(8));
    }
    EXPECT_TRUE(closed) << title;
  }
  // Types `path` into the dialog's location field (replacing what is there) and accepts it.
  void choose(const std::string &title, const fs::path &path) {
    const std::string id = wait_for_dialog(title);
    ASSERT_FALSE(id.empty()) << "no dialog " << title;
    send_until_closed(title, id,
                      {{"xdotool", "windowfocus", "--sync", id, "key", "ctrl+l", "ctrl+a"},
                       {"xdotool", "type", "--delay", "20", path.string()},
                       {"xdotool", "key", "Return"}});
  }
  void dismiss(const std::string &title) {
    const std::string id = wait_for_dialog(title);
    ASSERT_FALSE(id.empty()) << "no dialog " << title;
    send_until_closed(title, id, {{"xdotool", "windowfocus", "--sync", id, "key", "Escape"}});
  }

  std::unique_ptr<DesktopProcess> window_manager_;
  fs::path root_, settings_;
};

TEST_F(FileDialogs, ChosenPathsAreAnsweredAndDismissedDialogsAnswerNull) {
  const fs::path folder = dir("client-install");
  const fs::path config = dir("exports") / "config.json";
  write_file(config, "{}\n");
  start_window_manager();
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment());
  ASSERT_TRUE(app.started().ok()) << app.started().error();

  choose("选择客户端安装位置", folder);
  dismiss("选择目录");
  choose("选择已有配置", config);
  dismiss("选择已有配置");

  auto reported = wait_for_report(root_, std::chrono::seconds(120));
  ASSERT_TRUE(reported.has_value()) << app.output();
  const json report = *reported;
  EXPECT_EQ(report["clientFolder"], json({{"resolved", folder.string()}})) << report.dump(2);
  EXPECT_EQ(report["folderCancelled"], json({{"resolved", nullptr}})) << report.dump(2);
  EXPECT_EQ(report["importFile"], json({{"resolved", config.string()}})) << report.dump(2);
  EXPECT_EQ(report["importCancelled"], json({{"resolved", nullptr}})) << report.dump(2);
}

}  // namespace
}  // namespace tessary::shell
