// The dashboard page in a real browser: headless Chromium loads it from a server over a
// fixture trace root, shows the sessions and the newest session's records, and takes
// in a record that arrives live over /events. The browser is driven over its DevTools
// protocol on the loopback; a screenshot is kept beside the build as
// dashboard-e2e.png.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "dashboard_test_support.hpp"
#include "support/test_home.hpp"

extern char **environ;

namespace tessary::dashboard {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using testing::DashboardServerTest;

const char *kChromium = "/usr/bin/chromium";
// How long the browser may take for one step: an upper bound for a loaded machine, never
// a pause; every wait ends as soon as what it waits for is there.
constexpr std::chrono::seconds kPatience{120};

// The browser process, ended (SIGTERM, then SIGKILL) and reaped on destruction.
class Browser {
 public:
  Browser(const std::string &url, const fs::path &profile, const fs::path &log) {
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string(),
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0",
                                     "--window-size=1280,860",
                                     "--lang=zh-CN",
                                     url};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, kChromium, &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    // The browser and its helper processes share the process group it was started in.
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A minimal DevTools protocol client over one page's WebSocket.
class DevTools {
 public:
  void connect(std::uint16_t port, const std::string &path) {
    auto &socket = ws_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval timeout{kPatience.count(), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  json call(const std::string &method, json params = json::object()) {
    int id = ++next_id_;
    ws_.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (message.is_object() && message.value("id", 0) == id) return message;
    }
  }
  // The value of a JavaScript expression (a promise is awaited); null when the page gave
  // none, as while it is being reloaded: the browser then answers with an error instead
  // of a result.
  json evaluate(const std::string &expression) {
    json reply =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    auto outer = reply.find("result");
    if (outer == reply.end() || !outer->is_object() || outer->contains("exceptionDetails")) return json();
    auto inner = outer->find("result");
    if (inner == outer->end() || !inner->is_object()) return json();
    return inner->value("value", json());
  }
  // Polls `expression` until it is true; false once `limit` has passed.
  bool wait_for(const std::string &expression, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (evaluate(expression) == true) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
  int next_id_ = 0;
};

std::uint16_t devtools_port(const fs::path &log) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = tessary::testing::read_file(log);
    const std::string marker = "DevTools listening on ws://127.0.0.1:";
    auto at = text.find(marker);
    if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

std::string page_socket_path(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    testing::RawConnection connection(port);
    connection.send("GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n");
    connection.read_to_end();
    json targets = json::parse(testing::parse_raw_response(connection.received()).body, nullptr, false);
    if (targets.is_array()) {
      for (const auto &target : targets) {
        if (target.value("type", "") != "page") continue;
        std::string url = target.value("webSocketDebuggerUrl", "");
        auto slash = url.find('/', std::string("ws://").size());
        if (slash != std::string::npos) return url.substr(slash);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

class DashboardBrowserTest : public DashboardServerTest {};

TEST_F(DashboardBrowserTest, PageShowsSessionsRecordsAndALiveRecord) {
  if (::access(kChromium, X_OK) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "chromium is missing; scripts/setup.sh --test installs it";
    GTEST_SKIP() << "chromium is not installed";
  }
  write_record("older-1", "2026-01-01T00:00:01Z", "conv-older");
  write_record("rec-1", "2026-01-02T00:00:01Z", "conv-main");
  write_record("rec-2", "2026-01-02T00:00:02Z", "conv-main");
  write_record("rec-3", "2026-01-02T00:00:03Z", "conv-main");
  {
    std::lock_guard lock(handle_->mutex);
    store().language_text = "zh-CN";
  }

  fs::path log = dir("browser") / "chromium.log";
  fs::create_directories(log.parent_path());
  Browser browser(server_->url(), dir("browser") / "profile", log);
  ASSERT_TRUE(browser.started());
  std::uint16_t port = devtools_port(log);
  ASSERT_NE(port, 0) << tessary::testing::read_file(log);
  std::string path = page_socket_path(port);
  ASSERT_FALSE(path.empty());
  DevTools tools;
  tools.connect(port, path);

  EXPECT_TRUE(tools.wait_for("document.querySelectorAll('.session').length === 2"));
  EXPECT_TRUE(tools.wait_for("document.querySelectorAll('.record').length === 3"))
      << tools.evaluate("document.body.innerText");
  json body = tools.evaluate("document.body.innerText");
  std::string text = body.is_string() ? body.get<std::string>() : std::string();
  EXPECT_NE(text.find("question older-1"), std::string::npos);  // session titles: first prompts
  EXPECT_NE(text.find("question rec-1"), std::string::npos);
  EXPECT_NE(text.find("Trace 仪表盘"), std::string::npos);
  EXPECT_NE(text.find("gpt-test"), std::string::npos);
  EXPECT_NE(text.find("1,280 令牌"), std::string::npos);  // one record's usage
  EXPECT_EQ(tools.evaluate("document.documentElement.classList.contains('dark')"), false);

  // The page is subscribed to the live feed; a new record of the open session appears.
  EXPECT_TRUE(tools.wait_for("document.getElementById('live').className === 'on'"));
  const auto subscribed_by = std::chrono::steady_clock::now() + kPatience;
  while (store().live_events->receiver_count() == 0 && std::chrono::steady_clock::now() < subscribed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(store().live_events->receiver_count(), 0u);
  write_record("rec-live", "2026-01-02T00:00:04Z", "conv-main");
  EXPECT_TRUE(tools.wait_for("!!document.querySelector('.record[data-id=\"rec-live\"]')"));
  EXPECT_TRUE(tools.wait_for("document.querySelectorAll('.record').length === 4"));

  // One record opened with its bodies.
  // The list is drawn again after every write; the click lands once the record is on screen.
  EXPECT_TRUE(
      tools.wait_for("(function () { var head = document.querySelector('.record[data-id=\"rec-2\"] .head');"
                     " if (!head) return false; if (!window.__opened) { window.__opened = true; head.click(); }"
                     " return document.body.innerText.includes('answer rec-2'); })()"))
      << tools.evaluate("document.getElementById('records').innerText");

  // The user switches the interface to English: the open page follows at once, and a
  // page opened afterwards starts in English.
  {
    std::lock_guard lock(handle_->mutex);
    store().language_text = "en-US";
  }
  // The stream keeps no backlog: a notice sent while the page reconnects (a busy machine
  // can make it) is lost, so it is sent again until the page shows it.
  bool switched = false;
  const auto switched_by = std::chrono::steady_clock::now() + kPatience;
  while (!switched && std::chrono::steady_clock::now() < switched_by) {
    tools.wait_for("document.getElementById('live').className === 'on'");
    store().live_events->send("event: theme\ndata: {\"theme\":\"day\",\"language\":\"en-US\"}\n\n");
    switched = tools.wait_for("document.title === 'Trace dashboard'", std::chrono::seconds(3));
  }
  EXPECT_TRUE(switched);
  EXPECT_TRUE(tools.wait_for("document.getElementById('summary').innerText.includes('Sessions')"));
  EXPECT_TRUE(tools.wait_for("document.body.innerText.includes('1,280 tokens')"))
      << tools.evaluate("document.body.innerText");
  EXPECT_TRUE(tools.wait_for("document.getElementById('delete').innerText === 'Delete session'"));
  EXPECT_EQ(tools.evaluate("document.documentElement.lang"), "en-US");
  EXPECT_EQ(tools.evaluate("/[\\u4e00-\\u9fff]/.test(document.body.innerText.replace(/question [^\\n]*/g, ''))"), false)
      << tools.evaluate("document.body.innerText");
  // The mark is gone once the reloaded page is in place; until then the old page answers.
  // A promise the reload cuts off gives no value: the browser answers with an error, as it
  // does for any evaluation while the page is being replaced.
  EXPECT_TRUE(tools.evaluate("new Promise(() => { window.__beforeReload = true; location.reload(); })").is_null());
  EXPECT_TRUE(
      tools.wait_for("!window.__beforeReload && document.title === 'Trace dashboard' &&"
                     " document.querySelectorAll('.record').length === 4"));
  EXPECT_EQ(tools.evaluate("document.getElementById('reveal').innerText"), "Show in folder");

  json shot = tools.call("Page.captureScreenshot", {{"format", "png"}});
  auto png = base::decode_base64_strict(shot["result"].value("data", ""));
  ASSERT_TRUE(png.has_value());
  fs::path artefact = fs::path(TESSARY_BINARY_PATH).parent_path() / "dashboard-e2e.png";
  std::ofstream(artefact, std::ios::binary) << *png;
  EXPECT_GT(fs::file_size(artefact), 10000u);
}

}  // namespace
}  // namespace tessary::dashboard
