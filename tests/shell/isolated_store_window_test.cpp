// The isolated persistent web view store of a self-test root: a value the page kept is
// there again when the window starts on the same root, and the one store folder both runs
// used is named by the identifier derived from the root. (A root reached through a
// symbolic link is refused before any window opens, so the link case stays with the
// identifier's own tests.)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "page_window_test.hpp"
#include "platform/paths.hpp"
#include "platform/webview_stores.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;

// Reports what the store held, then keeps a value for the next run.
constexpr const char *kStoreScript = R"JS("use strict";
const ipc = window.__TESSARY_IPC__;
(async () => {
  const found = window.localStorage.getItem("isolated-probe");
  window.localStorage.setItem("isolated-probe", "kept-for-the-next-run");
  // The web engine writes local storage to disk on a timer of its own, and the run
  // exits shortly after the report: on a loaded machine the value was still unwritten.
  await new Promise((resolve) => setTimeout(resolve, 2000));
  await ipc.invoke("pilot_smoke_report", { report: { found } });
})();
)JS";

class IsolatedStoreWindow : public testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    write_page("store test", kStoreScript);
  }
  // One run on `root` to its end; what the page found in the store.
  json run_on(const fs::path &root) {
    fs::remove(root / "native-smoke.json");
    DesktopProcess app(
        {TESSARY_BINARY_PATH, "--pilot-root", root.string(), "--pilot-webview-persistent", "--smoke", "--smoke-exit"},
        environment());
    EXPECT_TRUE(app.started().ok()) << app.started().error();
    auto report = wait_for_report(root);
    EXPECT_TRUE(report.has_value()) << app.output();
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(60)), 0) << app.output();
    return report ? *report : json(nullptr);
  }
};

TEST_F(IsolatedStoreWindow, RestartOnTheSameRootOpensTheSameStore) {
  const fs::path root = dir("root");
  fs::remove_all(root);
  fs::create_directory(root);

  EXPECT_EQ(run_on(root), json({{"found", nullptr}}));
  EXPECT_EQ(run_on(root), json({{"found", "kept-for-the-next-run"}}));

  auto id = platform::check_isolated_store_dir(root);
  ASSERT_TRUE(id.ok()) << id.error();
  std::vector<std::string> stores;
  for (const auto &entry : fs::directory_iterator(platform::webview_store_data_dir()))
    stores.push_back(entry.path().filename().string());
  EXPECT_EQ(stores, std::vector<std::string>{platform::webview_store_id_text(*id)});
}

// A store that cannot be prepared ends the start with the reason, and the user's own
// default store is neither used nor made in its place.
TEST_F(IsolatedStoreWindow, StoreThatCannotBePreparedEndsTheStartInsteadOfUsingTheDefaultStore) {
  const fs::path root = dir("root");
  fs::remove_all(root);
  fs::create_directory(root);
  auto environment = this->environment();
  const fs::path caches = dir("unusable-caches");
  environment["XDG_CACHE_HOME"] = caches.string();
  testing::write_file(caches / "tessary-webview", "a file where the stores' folder belongs");
  DesktopProcess app(
      {TESSARY_BINARY_PATH, "--pilot-root", root.string(), "--pilot-webview-persistent", "--smoke", "--smoke-exit"},
      environment);
  ASSERT_TRUE(app.started().ok()) << app.started().error();
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(120)), 101) << app.output();
  EXPECT_NE(app.output().find("failed to build Tessary native host: 无法准备隔离持久窗口："), std::string::npos)
      << app.output();
  EXPECT_FALSE(fs::exists(root / "native-smoke.json"));
  EXPECT_FALSE(fs::exists(platform::webview_default_store_data_dir()));
}

}  // namespace
}  // namespace tessary::shell
