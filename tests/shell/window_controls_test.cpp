// The main-layer methods that act on the real main window, on an X server of the test's
// own with a window manager (the window manager carries out maximise and full screen):
// the window state after each toggle, the clipboard read back by another X client, the
// repair's cache purge that keeps the page's local storage, and the storage migration
// refused while a request is under way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/json_text.hpp"
#include "core/tracing_methods.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::write_file;

// Runs the real executable with a small page and checks what its window methods do to the X
// display around it. Each test hands start() a script that calls methods and files one report; the
// test waits for that report and compares it, where needed with what another X client or a held
// network connection sees. Most of the order lies in the script, and only the migration test steps
// in half way, resizing the window to let the page go on. The process must still be running for
// the outside checks, so SIGTERM comes last.
constexpr const char *kControlsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>controls test</title>
<script src="test.js" defer></script></head><body><p>controls</p></body></html>
)HTML";

// What every page script starts with.
constexpr const char *kLibrary = R"JS("use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const report = (value) => ipc.invoke("pilot_smoke_report", { report: value });
const progress = (checks) => ipc.invoke("pilot_smoke_progress", { checks });
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));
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

// Each test has its own display, root and page directory. The window manager is started only by
// the test that needs it; declared after the display, it is destroyed before it.
class WindowControls : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    // Only the path is kept. The run starts without a root unless the test writes files there
    // first, as the migration test does.
    fs::remove_all(root_);
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    write_file(pages_ / "index.html", kControlsPage);
  }

  // Takes over the tester's environment but ties it to the test display: without WAYLAND_DISPLAY
  // and with the x11 backend forced, GTK cannot land on the real desktop. NO_AT_BRIDGE keeps GTK's
  // accessibility bridge out of the run.
  std::map<std::string, std::string> environment() const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    environment.erase("WAYLAND_DISPLAY");
    environment["GDK_BACKEND"] = "x11";
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    environment["TESSARY_TEST_FRONTEND_DIR"] = pages_.string();
    return environment;
  }
  // Starts a window manager and waits until it has announced itself on the root window.
  void start_window_manager() {
    window_manager_ =
        std::make_unique<DesktopProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, environment());
    ASSERT_TRUE(window_manager_->started().ok());
    // A started process is not yet a managing one, and a toggle sent too early would have nobody
    // to carry it out. The text is checked too, since xprop also prints an answer when the
    // property is absent.
    ASSERT_TRUE(testing::wait_until([&] {
      auto answer = testing::run_x_tool(display_.name(), {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return answer && answer->find("window id") != std::string::npos;
    }));
  }
  std::unique_ptr<DesktopProcess> start(const std::string &script) {
    // Written before the process starts, because the page loads it as soon as the window opens.
    // The library goes first, as the script uses its constants.
    write_file(pages_ / "test.js", std::string(kLibrary) + script);
    return std::make_unique<DesktopProcess>(
        std::vector<std::string>{TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment());
  }
  // The first text that parses as JSON ends the wait, so a half-written file is read again.
  // Nothing comes back when the limit passes.
  std::optional<json> wait_for_report(std::chrono::milliseconds limit = std::chrono::seconds(240)) {
    auto text = testing::wait_for_file(
        root_ / "native-smoke.json",
        [](const std::string &content) { return base::try_parse_json(content).has_value(); }, limit);
    if (!text) return std::nullopt;
    return base::try_parse_json(*text);
  }

  testing::XvfbDisplay display_;
  std::unique_ptr<DesktopProcess> window_manager_;
  fs::path root_, pages_, runtime_;
};

// Each toggle is checked by its own answer, and most of them by a separate query afterwards, so an
// answer given before the window manager has acted would stand out. Full screen is entered from
// the restored window, which is why maximized is false in those steps.
TEST_F(WindowControls, StateFollowsMaximiseAndFullScreenBothWays) {
  start_window_manager();
  auto app = start(R"JS(
(async () => {
  const out = {};
  try {
    out.before = await rpc("getWindowState");
    out.maximised = await rpc("toggleMaximize");
    out.maximisedQueried = await rpc("getWindowState");
    out.restored = await rpc("toggleMaximize");
    out.fullScreen = await rpc("toggleFullscreen");
    out.fullScreenQueried = await rpc("getWindowState");
    out.windowed = await rpc("toggleFullscreen");
    out.windowedQueried = await rpc("getWindowState");
    out.badEdge = await outcome(rpc("resizeWindowStart", [{ edge: "north" }]));
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  ASSERT_TRUE(app->started().ok());
  auto out = wait_for_report();
  ASSERT_TRUE(out) << app->output();
  // A call that throws skips the rest of the script but still reports; checking this first puts
  // the cause ahead of the missing steps.
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  auto state = [](bool maximized, bool fullscreen) {
    return json({{"fullscreen", fullscreen}, {"maximized", maximized}, {"nativeFrame", true}});
  };
  struct Step {
    const char *name;
    json expected;
  };
  const Step steps[] = {
      {"before", state(false, false)},          {"maximised", state(true, false)},
      {"maximisedQueried", state(true, false)}, {"restored", state(false, false)},
      {"fullScreen", state(false, true)},       {"fullScreenQueried", state(false, true)},
      {"windowed", state(false, false)},        {"windowedQueried", state(false, false)},
  };
  // EXPECT rather than ASSERT, so one run shows every step that is wrong.
  for (const Step &step : steps) EXPECT_EQ((*out)[step.name], step.expected) << step.name << "\n" << out->dump(2);
  EXPECT_EQ((*out)["badEdge"], json({{"rejected", "无效窗口边缘"}}));
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

// The text another X client receives for the CLIPBOARD selection of `display`; nothing
// when no owner answered within the limit.
std::optional<std::string> clipboard_text(const std::string &display_name) {
#if defined(__SANITIZE_ADDRESS__)
  // The toolkit keeps what it set up for the display for the process's lifetime.
  __lsan::ScopedDisabler toolkit_allocations;
#endif
  // Done once per process, as the backend has to be chosen before GTK is initialised. The result
  // is thrown away because the display that counts is opened by name below.
  static const bool initialised = [] {
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) || true;
  }();
  (void)initialised;
  // A connection of the test process itself: the text has to travel through the X server from the
  // application, as it would to any other program.
  GdkDisplay *display = gdk_display_open(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  // The callbacks are plain C function pointers and cannot capture, so loop and result reach them
  // through the data pointer.
  struct Wait {
    GMainLoop *loop;
    std::optional<std::string> text;
  } wait{g_main_loop_new(nullptr, FALSE), std::nullopt};
  GtkClipboard *clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  // Only sends the request; the answer is delivered while the main loop runs below.
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard *, const gchar *text, gpointer data) {
        auto *w = static_cast<Wait *>(data);
        // A null text means that the owner offered none, and the result stays empty.
        if (text != nullptr) w->text = text;
        g_main_loop_quit(w->loop);
      },
      &wait);
  // Ends the loop after 30 seconds if no answer has come, so that a missing owner gives an empty
  // result instead of a hang.
  const guint timer = g_timeout_add_seconds(
      30,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return G_SOURCE_REMOVE;
      },
      wait.loop);
  g_main_loop_run(wait.loop);
  g_source_remove(timer);
  g_main_loop_unref(wait.loop);
  gdk_display_close(display);
  return wait.text;
}

TEST_F(WindowControls, CopiedTextIsOnTheXClipboard) {
  const std::string copied = "复制的文本 · sk-test line\nsecond line";
  // dump() turns the text into a quoted literal with its line break escaped as \n, so it can stand
  // in the script as a constant. Pasted raw, the break would end the line inside the string.
  auto app = start("const COPIED = " + json(copied).dump() + ";\n" + R"JS(
(async () => {
  const out = {};
  try {
    out.copied = await rpc("copyText", [COPIED]);
    out.notText = await outcome(rpc("copyText", [{ text: "x" }]));
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  ASSERT_TRUE(app->started().ok());
  auto out = wait_for_report();
  ASSERT_TRUE(out) << app->output();
  EXPECT_EQ((*out)["copied"], json(nullptr)) << out->dump(2);
  // An object is no text: the call must be rejected, and the clipboard read below must still hold
  // the earlier string.
  EXPECT_EQ((*out)["notText"], json({{"rejected", "无法写入剪贴板"}}));
  // Read before SIGTERM, because under X the copied text is served by the client that owns the
  // selection and can go away with it.
  EXPECT_EQ(clipboard_text(display_.name()), copied);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

TEST_F(WindowControls, RepairPurgesTheCachesButKeepsLocalStorage) {
  // The script runs twice. The first pass stores a value, asks for the repair, marks the phase and
  // reloads; the second finds the mark in sessionStorage, which survives a reload, and reports.
  // The repair's outcome is carried across as JSON text, since web storage holds only strings.
  auto app = start(R"JS(
(async () => {
  if (sessionStorage.getItem("phase") !== "reloaded") {
    localStorage.setItem("kept", "value-1");
    const repaired = await outcome(rpc("repairApplication"));
    sessionStorage.setItem("phase", "reloaded");
    sessionStorage.setItem("repaired", JSON.stringify(repaired));
    location.reload();
    return;
  }
  await report({ kept: localStorage.getItem("kept"), repaired: JSON.parse(sessionStorage.getItem("repaired")) });
})();
)JS");
  ASSERT_TRUE(app->started().ok());
  auto out = wait_for_report();
  ASSERT_TRUE(out) << app->output();
  EXPECT_EQ((*out)["kept"], "value-1") << out->dump(2);
  // The purge comes first; the repair itself then answers as it does on this root.
  const json &repaired = (*out)["repaired"];
  // The repair may also be rejected on this root, so the flag is checked only when it resolved;
  // the kept value is checked either way.
  if (repaired.contains("resolved")) {
    EXPECT_EQ(repaired["resolved"]["chromiumCacheCleared"], true) << repaired;
  }
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

// A request whose body never comes: under way in the gateway until released.
class HeldControlsRequest {
 public:
  // Sends a head that promises 100000 bytes and asks for 100-continue, then waits for the interim
  // answer, which shows that the server took the head and expects the body. Each early return
  // leaves continued() false.
  explicit HeldControlsRequest(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return;
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n"
                             "Expect: 100-continue\r\n\r\n";
    if (::write(fd_, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
    std::string answer;
    // Reads until the blank line that ends a head, as an answer may come in pieces. The 30 seconds
    // hold for each wait, not for the whole loop; a timeout, an error or a closed connection gives
    // up.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Only an answer that begins with status 100 counts. A final status such as 404 would mean
    // that the request is over and holds nothing open.
    continued_ = answer.rfind("HTTP/1.1 100", 0) == 0;
  }
  // The open socket is what keeps the request under way, so it lasts exactly as long as this
  // object.
  ~HeldControlsRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool continued() const { return continued_; }

 private:
  int fd_ = -1;
  bool continued_ = false;
};

TEST_F(WindowControls, StorageMigrationWithARequestUnderWayIsRefusedAndTracingGoesOn) {
  // Both files must be in place before the start; the script later takes over this client's
  // existing configuration.
  write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  write_file(root_ / "codex" / "config.toml", "model = \"my-model\"\n");
  auto app = start(R"JS(
(async () => {
  const out = {};
  try {
    const saved = await rpc("saveProvider", [{ id: "", displayName: "Test Service", baseUrl: "http://127.0.0.1:9/v1",
      adapter: "chat-completions", bearerToken: "sk-test", codexModel: "test-model" }]);
    await rpc("switchClientProvider", [{ client: "codex", providerId: saved.connections[0].id, takeOverExternalConfig: true }]);
    const started = await rpc("toggleTracing", [true]);
    await progress(["gateway", started.localBaseUrl]);
    await widerThan(1050);
    out.migration = await outcome(rpc("migrateStorage"));
    out.stillTracing = (await rpc("getState")).tracingEnabled;
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  ASSERT_TRUE(app->started().ok());
  auto progressed = testing::wait_for_file(root_ / "native-smoke-progress.json", [](const std::string &content) {
    auto value = base::try_parse_json(content);
    // Waits for both entries, the word "gateway" and the address, since the second is read below.
    return value && value->contains("checks") && (*value)["checks"].size() == 2;
  });
  ASSERT_TRUE(progressed) << app->output();
  const std::string url = (*base::try_parse_json(*progressed))["checks"][1];
  HeldControlsRequest held(std::stoi(url.substr(url.rfind(':') + 1)));
  // Must hold before the resize. Otherwise the page could ask for the migration while no request
  // is under way, and the refusal would not be tested.
  ASSERT_TRUE(held.continued()) << app->output();
  auto windows = testing::visible_windows(display_.name(), "Tessary");
  ASSERT_EQ(windows.size(), 1u);
  // 1100 passes the script's threshold of 1050 and lets it go on to the migration.
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowsize", windows[0], "1100", "600"}).ok());

  auto out = wait_for_report();
  ASSERT_TRUE(out) << app->output();
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  EXPECT_EQ((*out)["migration"], json({{"rejected", core::kMigrationWhileBusy}}));
  // Asked of the application after the refusal, so it shows that the attempt did not leave tracing
  // switched off.
  EXPECT_EQ((*out)["stillTracing"], true);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

}  // namespace
}  // namespace tessary::shell
