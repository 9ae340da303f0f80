// The real executable with its window, on an X server of the test's own: the main window
// on a test front end (served through the front end's scheme from a directory of pages,
// as isolated self-test runs allow), the command channel, the schemes' policy, the other
// windows, hiding and activation, the exit sequence and the start-up failure dialog.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/token_fakes.hpp"
#include "base/json_text.hpp"
#include "desktop_session.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "shell/font_scheme.hpp"
#include "shell/frontend_tables.hpp"
#include "shell/window_methods.hpp"
#include "support/fake_http_server.hpp"
#include "support/rpc_session.hpp"
#include "support/test_home.hpp"
#include "traced_clients.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::read_file;
using testing::write_file;

// Helpers every test page shares.
constexpr const char *kPageLibrary = R"JS("use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const report = (value) => ipc.invoke("pilot_smoke_report", { report: value });
const progress = (checks) => ipc.invoke("pilot_smoke_progress", { checks });
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));
function visibility(wanted) {
  return new Promise((resolve) => {
    if (document.visibilityState === wanted) return resolve();
    const check = () => {
      if (document.visibilityState !== wanted) return;
      document.removeEventListener("visibilitychange", check);
      resolve();
    };
    document.addEventListener("visibilitychange", check);
  });
}
// Tracing needs a client routed to a saved connection (never called: no request is
// sent through the gateway here).
async function startTracing() {
  const saved = await rpc("saveProvider", [{ id: "", displayName: "Test Service", baseUrl: "http://127.0.0.1:9/v1",
    adapter: "chat-completions", bearerToken: "sk-test", codexModel: "test-model" }]);
  const id = saved.connections[0].id;
  await rpc("switchClientProvider", [{ client: "codex", providerId: id, takeOverExternalConfig: true }]);
  return rpc("toggleTracing", [true]);
}
// The test tells the page when to go on by resizing its window.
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
function nextEvent(name) {
  return new Promise((resolve) => {
    const stop = ipc.listen(name, (payload) => { stop(); resolve(payload); });
  });
}
)JS";

// The library is a plain script and the test a deferred one, so `rpc`, `report` and the other
// helpers exist, and `#state` is in the document, by the time `test.js` runs. The page has several
// colours and large text on purpose: `painted_screenshot` tells a painted page from an empty
// window by its number of colours.
constexpr const char *kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title>
<style>
  body { margin: 0; background: #1d3b6e; color: #f4f4f4; font: 28px sans-serif; }
  #state { margin: 40px; padding: 24px; background: #2f6fdf; border-radius: 12px; white-space: pre-wrap; }
</style>
<script src="lib.js"></script>
<script src="test.js" defer></script>
</head><body><h1 style="margin:40px">Tessary window shell test</h1><div id="state">waiting</div></body></html>
)HTML";

// Fixture for the tests that run the executable against a private X server. `SetUp` lays out the
// folders, a test writes its page script and starts the process, and from then on the two sides
// talk in two ways: the page writes JSON files under the root, and the test answers by resizing
// the window.
class WindowShell : public testing::TempHome {
 protected:
  // The base's set-up comes first because `dir` and the rest of the fixture stand on the temporary
  // home it prepares. A display that did not start is a fatal failure here, and GoogleTest then
  // skips the test body, so no test has to check the X server itself.
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    // Only the path is kept, so the executable normally meets a root that does not exist yet. A
    // test that wants something in it writes that afterwards, as `prepare_client` does.
    fs::remove_all(root_);
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    // The XDG rules want the runtime folder open to its owner alone. `replace` sets exactly these
    // bits, so whatever the umask left for group and others goes away.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    write_file(pages_ / "index.html", kPage);
    write_file(pages_ / "lib.js", kPageLibrary);
  }

  // Starts from the test's own environment and points it at this fixture. Without the removed
  // `WAYLAND_DISPLAY` and the forced x11 backend, GTK on a developer's desktop could open the
  // window in the real session, where the X tools of these tests would never find it. Returned by
  // value, so a test can change its copy freely.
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
  // A root used before (an isolated root must otherwise start empty) with the
  // command-line client's own configuration, which tracing takes over.
  void prepare_client() {
    // The marker is what makes a root with files in it acceptable;
    // `FailedStartShowsTheDialogAndExitsTwo` shows the refusal without it. This must run after
    // `SetUp`, which clears the root, and before the process starts.
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
    write_file(root_ / "codex" / "config.toml", "model = \"my-model\"\n");
  }
  // Runs the executable on the fixture's root in smoke mode. The result may be a process that
  // failed to start, so callers check `started()` first. A test that needs a changed environment,
  // or a start without `--smoke`, builds its `DesktopProcess` itself.
  std::unique_ptr<DesktopProcess> start(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> arguments = {TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<DesktopProcess>(arguments, environment());
  }
  // Call this before the start: the page loads `test.js` once, together with the document, and a
  // script written later would not run.
  void write_test(const std::string &script) { write_file(pages_ / "test.js", script); }

  // The report the page handed over, once `accept` likes it.
  std::optional<json> wait_for_report(const std::function<bool(const json &)> &accept,
                                      std::chrono::milliseconds limit = std::chrono::seconds(240)) {
    // The file may be read while it is half written; text that does not parse counts as "not there
    // yet" and the wait goes on. A page may report twice into the same file, so `accept` has to
    // tell the wanted report from an earlier one, for example by its `phase`.
    auto text = testing::wait_for_file(
        root_ / "native-smoke.json",
        [&](const std::string &content) {
          auto value = base::try_parse_json(content);
          return value && accept(*value);
        },
        limit);
    // Nothing acceptable came within the limit. The callers turn this into a failure that prints
    // the process output.
    if (!text) return std::nullopt;
    return base::try_parse_json(*text);
  }
  // Waits until the page's latest progress list names `check`. Each call of the page's `progress`
  // hands over a new list, so pages stop at `widerThan` after an important step; otherwise the
  // next step's list could take its place before the test has seen it.
  bool wait_for_progress(const std::string &check) {
    return testing::wait_for_file(root_ / "native-smoke-progress.json",
                                  [&](const std::string &content) {
                                    auto value = base::try_parse_json(content);
                                    // Checked first because `[]` on a JSON value that is not an
                                    // object throws; `contains` simply answers false for one.
                                    if (!value || !value->contains("checks")) return false;
                                    for (const auto &entry : (*value)["checks"])
                                      if (entry == check) return true;
                                    return false;
                                  })
        .has_value();
  }
  // Goes by what the X server shows, not by what the page or the process says about itself, so the
  // tests can compare the two.
  bool main_window_visible() const { return !testing::visible_windows(display_.name(), "Tessary").empty(); }
  // The X id of the visible main window; empty when there is none.
  std::string main_window() const {
    // Asked afresh on each call, as the window can be hidden and shown again during a test. When
    // several match, the first is taken; tests that depend on there being one check the number
    // themselves.
    auto found = testing::visible_windows(display_.name(), "Tessary");
    return found.empty() ? std::string() : found[0];
  }

  // Belongs to the fixture while the processes are locals of the test bodies, so a process is gone
  // before its X server is. Only the session-end test stops the server earlier, on purpose.
  testing::XvfbDisplay display_;
  // `root_` is the program's data folder, where the reports also appear; `pages_` is what the
  // front end's scheme serves; `runtime_` stands in for the session's runtime folder.
  fs::path root_, pages_, runtime_;
};

// The lines the exit sequence wrote on standard error, in order.
std::vector<std::string> exit_lines(const std::string &output) {
  // Drops everything else the process printed, such as toolkit warnings, so tests can compare the
  // whole exit sequence with an exact list. Repeated lines are kept: how often a quit was
  // requested is part of what they check.
  std::vector<std::string> lines;
  std::istringstream in(output);
  // `rfind` with position 0 can only match at the start of the line, so "native-exit-requested" is
  // taken while "x native-exit-requested" is not. A last line without a newline is still read.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("native-exit-", 0) == 0) lines.push_back(line);
  return lines;
}

// A file name the font scheme of the executable serves: one of the front end's fonts.
std::string served_font_name() { return std::string(kEmbeddedFontRows[0].name); }

// The number of colours in a screenshot of the whole screen.
std::optional<int> screenshot_colours(const std::string &display, const fs::path &png) {
  // The picture goes to a file first and is counted from there, so after a failed check the very
  // image that was judged is still at `png`.
  if (!testing::run_x_tool(display, {"import", "-window", "root", png.string()}).ok()) return std::nullopt;
  // `%k` makes ImageMagick print the number of different colours. A window of one colour on an
  // empty screen gives a handful, while smoothed text gives many shades.
  auto colours = testing::run_x_tool(display, {"convert", png.string(), "-format", "%k", "info:"});
  if (!colours) return std::nullopt;
  return std::stoi(*colours);
}

// Screenshots into `png` until one shows more than a flat colour: the web process paints a
// moment after the page's scripts ran, and no event says when, so the screen is looked at
// again, for a minute at most. The colours of the last one (-1: none was taken).
int painted_screenshot(const std::string &display, const fs::path &png) {
  // Lives outside the lambda so that the last attempt outlasts the wait. On a timeout the caller's
  // failure then shows how close it came, for example 3 colours.
  std::optional<int> colours;
  testing::wait_until(
      [&] {
        // Overwritten on every round, also by a failed attempt, so an earlier count never passes
        // for the latest one.
        colours = screenshot_colours(display, png);
        // More than 16 is wanted: 16 itself keeps the wait going, and callers compare with the
        // same limit. A screen with an unpainted window stays well below it, as only text and
        // rounded corners bring in many shades.
        return colours && *colours > 16;
      },
      std::chrono::seconds(60));
  return colours.value_or(-1);
}

// One page goes through the window's whole life. It calls the command channel, tries each way of
// loading from a local server, tries to navigate away, opens the dashboard, is closed to hidden
// and is brought back by a second start. Its first report has no `phase`, its second one does, and
// a resize by the test separates the two.
TEST_F(WindowShell, MainWindowShowsTheFrontEndsAnswerAndLoadsNothingFromTheNetwork) {
  // Declared before the process, so it outlives it: a request sent as late as the shutdown would
  // still be recorded.
  testing::FakeHttpServer outside;  // answers 500 to anything: it must see nothing at all
  // A real font of the executable is needed for the positive case. Refused fonts alone would also
  // be seen if the web view could load no font at all.
  const std::string font = served_font_name();
  // The two constants are put in front of the script as source text. The font name goes between
  // quotes without escaping, so it must contain no quote or backslash.
  write_test("const PORT = " + std::to_string(outside.port()) + ";\nconst FONT = \"" + font + "\";\n" + R"JS(
// A load the policy stops may end with an error event or with none at all ("silent").
function attempt(make) {
  return new Promise((resolve) => {
    setTimeout(() => resolve("silent"), 5000);
    make(() => resolve("loaded"), () => resolve("error"));
  });
}
async function network(base) {
  const result = {};
  await progress(["network"]);
  result.fetch = (await outcome(fetch(base + "/fetch"))).rejected ? "error" : "loaded";
  result.xhr = await attempt((ok, bad) => {
    const request = new XMLHttpRequest();
    request.onload = ok; request.onerror = bad;
    try { request.open("GET", base + "/xhr"); request.send(); } catch (error) { bad(); }
  });
  result.image = await attempt((ok, bad) => { const i = new Image(); i.onload = ok; i.onerror = bad; i.src = base + "/img.png"; });
  result.script = await attempt((ok, bad) => {
    const s = document.createElement("script"); s.onload = ok; s.onerror = bad; s.src = base + "/script.js";
    document.head.appendChild(s);
  });
  result.style = await attempt((ok, bad) => {
    const l = document.createElement("link"); l.rel = "stylesheet"; l.onload = ok; l.onerror = bad; l.href = base + "/style.css";
    document.head.appendChild(l);
  });
  result.font = (await outcome(new FontFace("Outside", `url(${base}/font.woff2)`).load())).rejected ? "error" : "loaded";
  result.socket = await attempt((ok, bad) => {
    try { const w = new WebSocket(base.replace("http", "ws") + "/socket"); w.onopen = ok; w.onerror = bad; } catch (error) { bad(); }
  });
  result.beacon = (() => { try { return navigator.sendBeacon(base + "/beacon", "x") ? "queued" : "error"; } catch (error) { return "error"; } })();
  return result;
}
(async () => {
  const out = {};
  try {
    const gotState = nextEvent("pilot-state");
    const state = await rpc("getState");
    document.getElementById("state").textContent =
      "getState\nstartupPhase: " + state.readiness.startupPhase + "\nrevision: " + state.revision +
      "\ntracing: " + (state.tracingEnabled ? "on" : "off");
    out.shown = document.getElementById("state").textContent;
    out.stateEvent = Boolean((await gotState).readiness);
    out.startupPhase = state.readiness.startupPhase;
    out.unknownMethod = await outcome(rpc("noSuchMethod"));
    out.objectArgs = await outcome(ipc.invoke("pilot_rpc", { method: "getState", args: {} }));
    out.unknownCommand = await outcome(ipc.invoke("pilot_unknown", {}));
    out.tray = await outcome(ipc.invoke("pilot_tray", { action: "show", report: null }));
    out.windowState = await rpc("getWindowState");
    out.ownFont = await outcome(new FontFace("Own", `url(tsy-font://localhost/fonts/${FONT})`).load().then((f) => f.status));
    out.network = await network("http://127.0.0.1:" + PORT);
    out.visibility = document.visibilityState;
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
  // Goes on once the test has taken its screenshot.
  await widerThan(1050);
  // Leaving the front end is not allowed either.
  window.location.href = "http://127.0.0.1:" + PORT + "/navigate";
  await rpc("openDashboard");
  await rpc("smokeCloseWindow");
  await visibility("hidden");
  await progress(["hidden"]);
  await visibility("visible");
  out.phase = "shown-again";
  await report(out);
})();
)JS");

  auto app = start();
  ASSERT_TRUE(app->started().ok()) << app->started().error();
  // Both reports go to the same file. The missing `phase` marks the first, and the page cannot
  // replace it yet, because it waits for a width above 1050.
  auto first = wait_for_report([](const json &r) { return r.is_object() && !r.contains("phase"); });
  ASSERT_TRUE(first) << app->output();
  const json &out = *first;
  // The page catches its own exceptions and reports them as `error`. Checking this first names the
  // real cause before the missing fields below fail one by one.
  EXPECT_FALSE(out.contains("error")) << out.dump(2);
  EXPECT_EQ(out["startupPhase"], "ready");
  EXPECT_NE(out["shown"].get<std::string>().find("startupPhase: ready"), std::string::npos);
  EXPECT_EQ(out["stateEvent"], true) << "a snapshot answer is also an event";
  // The page records `String(error)`. The expected text has no "Error: " in front, so the channel
  // rejects with plain text rather than an `Error` object, and the front end sees exactly these
  // words.
  EXPECT_EQ(out["unknownMethod"], json({{"rejected", "当前原生版本不支持操作 noSuchMethod"}}));
  // `args` was an object here. The method exists, so the refusal comes from the shape of the
  // arguments and not from the name.
  EXPECT_EQ(out["objectArgs"], json({{"rejected", "无效命令参数：需要 method 文本和 args 数组"}}));
  EXPECT_EQ(out["unknownCommand"], json({{"rejected", "未知原生命令"}}));
  EXPECT_EQ(out["tray"], json({{"rejected", "此平台不使用 Windows 托盘菜单"}}));
  EXPECT_EQ(out["windowState"], json({{"fullscreen", false}, {"maximized", false}, {"nativeFrame", true}}));
  EXPECT_EQ(out["ownFont"], json({{"resolved", "loaded"}}));
  // "error" and "silent" both pass, since a stopped load may report either. The beacon is left out
  // because "queued" only says the browser accepted it; whether it was sent is settled at the end
  // by the server's own list of requests.
  for (const char *kind : {"fetch", "xhr", "image", "script", "style", "font", "socket"})
    EXPECT_NE(out["network"][kind], "loaded") << kind << ": " << out["network"].dump();
  EXPECT_EQ(out["visibility"], "visible");

  // The window shows the page: not one flat colour.
  const fs::path shot = dir("shots") / "main-window.png";
  // Has to come before the resize below, after which the page goes on to hide its window.
  EXPECT_GT(painted_screenshot(display_.name(), shot), 16) << shot;
  auto windows = testing::visible_windows(display_.name(), "Tessary");
  // Exactly one, so that the resize cannot go to some other window and leave the page waiting.
  ASSERT_EQ(windows.size(), 1u);
  // 1100 is above the 1050 the page waits for. It then tries to leave the front end; its later
  // calls and its second report only happen if that navigation was stopped and the document is
  // still alive.
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowsize", windows[0], "1100", "600"}).ok());

  // The dashboard window's page has the channel too, and is refused.
  auto viewer = testing::wait_for_file(root_ / "traces" / "native-viewer-smoke.json",
                                       [](const std::string &text) { return base::try_parse_json(text).has_value(); });
  // The wait accepts only text that parses, so a report caught half written is not taken and the
  // parse below has a value.
  ASSERT_TRUE(viewer) << app->output();
  auto viewer_report = base::try_parse_json(*viewer);
  // A failure prints the raw report, which holds whatever else the dashboard's page noted.
  EXPECT_EQ((*viewer_report)["channel"], "refused") << *viewer;

  // Closing hides the main window; the process goes on.
  ASSERT_TRUE(wait_for_progress("hidden")) << app->output();
  // The page has already seen itself hidden. This asks the X server as well, so a page that is
  // merely told it is hidden would not be enough.
  EXPECT_FALSE(main_window_visible());
  EXPECT_TRUE(app->running());

  // A second start brings it forward and ends at once.
  DesktopProcess second({TESSARY_BINARY_PATH, "--pilot-root", root_.string()}, environment());
  // The second process must not become a window of its own: it hands over to the running one and
  // leaves with 0. It is given the same root, which is how the two find each other, and no
  // `--smoke`.
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  // The page sends this report only after its visibility changed back, so its arrival shows that
  // the second start reached the first process.
  auto again = wait_for_report([](const json &r) { return r.is_object() && r.contains("phase"); });
  ASSERT_TRUE(again) << app->output();
  EXPECT_TRUE(main_window_visible());

  // The streamed part is evaluated only when the check fails, and then the list is not empty, so
  // `front()` always has an element to read.
  EXPECT_TRUE(outside.requests().empty()) << outside.requests().front().target;
  // The signal is sent after the network check, while the window is visible: the process must
  // still end with 0.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
  // The session file describes a running process, so none may stay behind after an orderly end.
  EXPECT_FALSE(fs::exists(root_ / "native-auth-session.json"));
}

// The first quit comes while tracing is on and the window is hidden: it must bring the window
// back, send the page an event and change nothing else. The second follows the page's confirmation
// and really ends the process. The order of the exit lines tells the two apart.
TEST_F(WindowShell, QuitWhileTheGatewayRunsAsksThePageAndExitsOnlyOnConfirmation) {
  // The page listens for `pilot-exit-requested` before it asks for the exit; the other way round,
  // the event could pass before anyone listened and the script would wait for ever. The report is
  // sent before the confirmation, because afterwards there may be no page left to send it.
  write_test(R"JS(
(async () => {
  const out = {};
  try {
    const started = await startTracing();
    out.tracing = started.tracingEnabled;
    await rpc("smokeCloseWindow");
    await visibility("hidden");
    const asked = nextEvent("pilot-exit-requested");
    await rpc("smokeRequestExit");
    out.asked = (await asked) === null;
    await visibility("visible");
    out.visibleAgain = document.visibilityState;
    out.stillTracing = (await rpc("getState")).tracingEnabled;
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
  await rpc("confirmApplicationExit");
})();
)JS");
  // Tracing takes over the client's configuration, so the file must be there before the page calls
  // `startTracing`.
  prepare_client();
  auto app = start();
  ASSERT_TRUE(app->started().ok());
  // No signal is sent: the process has to end through the page's confirmation alone.
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(120)), 0) << app->output();
  // The process is gone, so the file is final and one second is plenty. Any valid JSON is
  // accepted, and the checks below judge its content.
  auto out = wait_for_report([](const json &) { return true; }, std::chrono::seconds(1));
  ASSERT_TRUE(out) << app->output();
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  EXPECT_EQ((*out)["tracing"], true);
  EXPECT_EQ((*out)["asked"], true);
  EXPECT_EQ((*out)["visibleAgain"], "visible");
  EXPECT_EQ((*out)["stillTracing"], true) << "the first quit did not end anything";
  // The first request reads `true` and stops there, with no release. The confirmed one reads
  // `false` and goes on to release. A quit that skipped the question would show a release after
  // the first read.
  EXPECT_EQ(exit_lines(app->output()),
            std::vector<std::string>({"native-exit-requested", "native-exit-state-read true", "native-exit-requested",
                                      "native-exit-state-read false", "native-exit-release-start",
                                      "native-exit-release-complete"}))
      << app->output();
}

// A request whose body never comes keeps the gateway's forced stop waiting, and with it
// the command that stops it: the state stays busy until the test lets go.
class HeldRequest {
 public:
  // Sends a request head that announces 100000 bytes of body and never sends them. Every early
  // return leaves `continued_` false, which is how a failure shows: the constructor reports
  // nothing itself, so the caller must check `continued()`.
  explicit HeldRequest(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Ports travel in network byte order. The cast keeps 16 bits, so `port` has to be between 0
    // and 65535.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return;
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n"
                             "Expect: 100-continue\r\n\r\n";
    // A short write counts as failure. With half a head the gateway would still be waiting for the
    // rest, and the request would not be under way.
    if (::write(fd_, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
    // The gateway asks for the body once it reads it: the request is under way.
    std::string answer;
    // The answer may arrive in pieces, so reading goes on until the empty line that ends a head.
    // Each piece has 30 seconds to come; a timeout, an error or a closed connection gives up.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Only "100 Continue" means the gateway accepted the head and now waits for the body. A
    // refusal such as 503 also ends in an empty line, but holds nothing up.
    continued_ = answer.rfind("HTTP/1.1 100", 0) == 0;
  }
  // Lets go on every way out of a test, including a failed assertion, so the gateway's stop does
  // not stay blocked on this connection.
  ~HeldRequest() { release(); }
  bool continued() const { return continued_; }
  // Closing the connection ends the wait for the missing body. The descriptor is set to -1 so that
  // the destructor, after an explicit release, does not close a number the process may have given
  // to something else by then.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool continued_ = false;
};

// Whether the gateway on `port` no longer takes requests (closed, or answering that it
// stops).
bool gateway_stopping(int port) {
  // A fresh connection on each call, as the test asks repeatedly until the stop has begun.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection already means that the gateway takes no more requests, and the probe is
  // then skipped.
  bool stopping = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0;
  if (!stopping) {
    // Answered at once with 400 (the body is not JSON) while the gateway serves.
    const std::string probe = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
    (void)::write(fd, probe.data(), probe.size());
    pollfd p{fd, POLLIN, 0};
    // Filled with zeros and read one byte short, so the text always ends in a zero and can be
    // turned into a string whatever the length of the answer.
    char buffer[64] = {};
    // Three outcomes: a closed connection or a 503 means stopping; a 400 means still serving;
    // silence for five seconds counts as not stopping, so the caller tries again. `read` runs only
    // after `poll` reported something, and so does not block.
    stopping = ::poll(&p, 1, 5000) > 0 &&
               (::read(fd, buffer, sizeof buffer - 1) <= 0 || std::string(buffer).rfind("HTTP/1.1 503", 0) == 0);
  }
  ::close(fd);
  return stopping;
}

// Three things must happen in order: a request is held open, a forced stop of the gateway gets
// stuck on it, and two quits arrive while the stop holds the state. The page's two `widerThan`
// waits keep these steps apart, and the test checks each before it allows the next.
TEST_F(WindowShell, QuitWhileACommandRunsWaitsForItOnceAndThenExits) {
  // `resized` is set up before the first progress message, so the event from the test's first
  // resize cannot be missed. The stop is started without awaiting it; otherwise the script would
  // never reach the two quits.
  write_test(R"JS(
(async () => {
  const started = await startTracing();
  const resized = nextEvent("pilot-window");
  await progress(["gateway", started.localBaseUrl]);
  await widerThan(1050);
  await progress(["gateway", started.localBaseUrl, JSON.stringify(await resized)]);
  // Holds the state until the held request ends.
  const stopping = outcome(rpc("toggleTracing", [false, true]));
  await widerThan(1150);
  await rpc("smokeRequestExit");
  await rpc("smokeRequestExit");
  await stopping;
})();
)JS");
  prepare_client();
  auto app = start();
  ASSERT_TRUE(app->started().ok());
  // Recognizes a stage by the exact length of the page's list: two entries once the gateway runs,
  // three once the resize event has come in.
  auto progress_with = [&](std::size_t entries) {
    auto text = testing::wait_for_file(root_ / "native-smoke-progress.json", [&](const std::string &content) {
      // Text that does not parse ends the condition before `[]`. An object without `checks` gets a
      // null there, whose size is 0, and so matches no stage.
      auto value = base::try_parse_json(content);
      return value && (*value)["checks"].size() == entries;
    });
    return text ? base::try_parse_json(*text) : std::nullopt;
  };
  auto started = progress_with(2);
  ASSERT_TRUE(started) << app->output();
  const std::string url = (*started)["checks"][1];
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // The request has to be under way before the page starts the stop, so it is made while the page
  // still waits for the first resize. Without it the stop would finish at once and the quits would
  // have nothing to wait for.
  HeldRequest held(port);
  ASSERT_TRUE(held.continued()) << app->output();

  auto windows = testing::visible_windows(display_.name(), "Tessary");
  ASSERT_EQ(windows.size(), 1u);
  // 1100 lies between the page's two limits, 1050 and 1150: it causes the window event and lets
  // the stop begin, but holds the quits back.
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowsize", windows[0], "1100", "600"}).ok());
  auto resized = progress_with(3);
  ASSERT_TRUE(resized) << app->output();
  // The page put the event into the list as JSON text, so this entry is parsed a second time
  // before the comparison.
  EXPECT_EQ(base::try_parse_json((*resized)["checks"][2].get<std::string>()),
            json({{"fullscreen", false}, {"maximized", false}, {"nativeFrame", true}}));

  // The page started the stop, which waits for the held request with the state locked.
  ASSERT_TRUE(testing::wait_until([&] { return gateway_stopping(port); })) << app->output();
  // 1200 passes the second limit, 1150, and the page now asks to quit twice. Had this come before
  // the gateway was seen stopping, a quit could have read the state first and the test would have
  // checked a different case.
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowsize", windows[0], "1200", "600"}).ok());

  // Two quits while the stop holds the state: both wait, nothing ends.
  ASSERT_TRUE(app->wait_for_output("native-exit-requested", 2)) << app->output();
  EXPECT_TRUE(app->running());
  // There is no `native-exit-state-read` line yet: neither quit has got hold of the state.
  EXPECT_EQ(exit_lines(app->output()), std::vector<std::string>({"native-exit-requested", "native-exit-requested"}));

  // With the connection closed, the stop can finish and give up the state.
  held.release();
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(60)), 0) << app->output();
  // Two quits waited but only one more request follows, with a single read and a single release.
  // If each waiting quit went on by itself, there would be four request lines and the exit would
  // run twice.
  EXPECT_EQ(exit_lines(app->output()),
            std::vector<std::string>({"native-exit-requested", "native-exit-requested", "native-exit-requested",
                                      "native-exit-state-read false", "native-exit-release-start",
                                      "native-exit-release-complete"}))
      << app->output();
}

// The dashboard window asks its page to let go of the trace view as it closes; that
// request, and anything else meant for the window, must not reach a view already
// destroyed (GTK logs a failed type assertion, or worse). A second open after the
// close builds a new window rather than finding the dead one.
TEST_F(WindowShell, ClosedDashboardWindowGetsNothingEvaluatedOnItsDestroyedView) {
  // After each step the page reports and then waits for a wider window: 1050, 1070, 1090 and 1110.
  // This gives the test time to look at the screen before the dashboard changes again.
  write_test(R"JS(
(async () => {
  const out = {};
  try {
    await rpc("openDashboard");
    await progress(["opened"]);
    await widerThan(1050);
    await rpc("smokeCloseViewer");
    await progress(["closed"]);
    await widerThan(1070);
    await rpc("openDashboard");
    await progress(["reopened"]);
    await widerThan(1090);
    await rpc("smokeCloseViewer");
    await progress(["closed-again"]);
    await widerThan(1110);
    out.done = true;
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  // The process output is collected from here to the exit, so a warning from either of the two
  // closings is caught by the checks at the end.
  auto app = start();
  ASSERT_TRUE(app->started().ok()) << app->started().error();
  auto dashboard_shown = [&] { return !testing::visible_windows(display_.name(), kDashboardTitle).empty(); };
  // Tells the page to go on: its window grows past the width it waits for.
  auto go_on = [&](const char *width) {
    // An assertion inside a lambda leaves only the lambda, so the test itself goes on. If the
    // resize did not happen, the page stays where it is and the next wait for progress fails.
    ASSERT_TRUE(testing::wait_until([&] { return !main_window().empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowsize", main_window(), width, "600"}).ok());
  };
  // Each row holds the progress name, whether the dashboard should be visible then, and the width
  // that releases the page. Each width passes one limit and not the next: 1060 is above 1050 but
  // below 1070, so the page never runs two steps at once.
  const std::vector<std::tuple<const char *, bool, const char *>> steps = {
      {"opened", true, "1060"}, {"closed", false, "1080"}, {"reopened", true, "1100"}, {"closed-again", false, "1120"}};
  for (const auto &[check, shown, width] : steps) {
    ASSERT_TRUE(wait_for_progress(check)) << check << app->output();
    // The page's answer and the change on the screen are not simultaneous, so the screen gets time
    // to catch up before the two are compared.
    ASSERT_TRUE(testing::wait_until([&] { return dashboard_shown() == shown; }, std::chrono::seconds(60)))
        << check << app->output();
    go_on(width);
  }
  auto out =
      wait_for_report([](const json &r) { return r.is_object() && (r.contains("done") || r.contains("error")); });
  ASSERT_TRUE(out) << app->output();
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait_exit(), 0) << app->output();
  // Read after the process has ended, so messages logged while the windows were taken down are
  // included.
  const std::string output = app->output();
  // The type check that GTK code makes on a web view names this macro when it fails, so its name
  // in the output means something was called on a view that no longer existed.
  EXPECT_EQ(output.find("WEBKIT_IS_WEB_VIEW"), std::string::npos) << output;
  EXPECT_EQ(output.find("CRITICAL"), std::string::npos) << output;
}

// Where the window tests leave their screenshots for a person to look at.
fs::path shots_folder() {
  // Next to the executable and not in the temporary home, so the pictures are still there after
  // the test. File names are fixed, and a later run replaces them.
  const fs::path folder = fs::path(TESSARY_BINARY_PATH).parent_path() / "window-shots";
  fs::create_directories(folder);
  return folder;
}

// A stand-in for the official client's app server: it hands out an authorization address
// on the vendor's real host (which nothing here ever fetches) and reports the login done,
// with the login file written, only once the test gave its consent ($FAKE_CONSENT, taken
// away again, so that a later login waits for a consent of its own).
constexpr const char *kSignInAppServer = R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"id":1,"result":{"userAgent":"stand-in"}}\n' ;;
    *'"method":"account/login/start"'*)
      printf '{"id":2,"result":{"loginId":"login-1","authUrl":"https://auth.openai.com/oauth/authorize?client_id=stand-in&state=s1"}}\n'
      waited=0
      while [ ! -e "$FAKE_CONSENT" ] && [ "$waited" -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
      [ -e "$FAKE_CONSENT" ] || exit 0
      rm -f "$FAKE_CONSENT"
      cat "$FAKE_LOGIN" > "$CODEX_HOME/auth.json"
      printf '{"method":"account/login/completed","params":{"loginId":"login-1","success":true}}\n' ;;
  esac
done
)SH";

// The browser xdg-open finds in $BROWSER: it writes down every address it is given and
// opens the first one only; any later one fails, as a browser that cannot start does.
constexpr const char *kStandInBrowser = R"SH(#!/bin/sh
printf '%s\n' "$1" >> "$BROWSER_RECORD"
[ "$(wc -l < "$BROWSER_RECORD")" -le 1 ]
)SH";

TEST_F(WindowShell, SignInOpensTheAddressInTheBrowserAndAFailingBrowserLeavesNoSignInWaiting) {
  const fs::path bin = dir("stand-ins");
  const fs::path codex = bin / "codex";
  const fs::path browser = bin / "browser";
  write_file(codex, kSignInAppServer);
  write_file(browser, kStandInBrowser);
  // Written as ordinary files, the two scripts need the execute permission before anything can
  // start them.
  fs::permissions(codex, fs::perms::owner_all);
  fs::permissions(browser, fs::perms::owner_all);
  const fs::path record = home() / "browser-record.txt";
  // Only a path for now. The file's appearance is the consent, so it must not exist until the
  // waiting state has been checked.
  const fs::path consent = home() / "consent";
  const json login = {
      {"auth_mode", "chatgpt"},
      {"tokens",
       {{"access_token", "at-window"},
        {"refresh_token", "rt-window"},
        {"account_id", "acct-window"},
        {"id_token", accounts::token_fakes::id_token({{"sub", "user-window"}, {"email", "window@example.com"}})}}},
      {"last_refresh", "2026-01-01T00:00:00Z"}};
  write_file(home() / "login.json", login.dump());
  // `settled` polls until the flow has left both `waiting` and `exchanging`; completion and
  // failure alike end the loop, and the checks below tell them apart. The calls after the first
  // sign-in go through `outcome`, since their rejections are the results looked for.
  write_test(R"JS(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function settled() {
  for (;;) {
    const snapshot = await rpc("getSubscriptionAccounts");
    if (snapshot.flow && snapshot.flow.status !== "waiting" && snapshot.flow.status !== "exchanging") return snapshot;
    await sleep(100);
  }
}
(async () => {
  const out = {};
  try {
    const begun = await rpc("beginSubscriptionSignIn", [{ platform: "chatgpt-official", accountId: "" }]);
    out.begun = begun.flow.status;
    const url = await rpc("subscriptionTestAuthorizationUrl");
    document.querySelector("h1").textContent = "登录订阅账号";
    document.getElementById("state").textContent = "请在浏览器中完成登录\n\n" + url;
    await progress(["waiting"]);
    const done = await settled();
    out.finished = done.flow;
    out.accounts = done.accounts.map((account) => account.id);
    out.failing = await outcome(rpc("beginSubscriptionSignIn", [{ platform: "chatgpt-official" }]));
    out.afterFailure = (await rpc("getSubscriptionAccounts")).flow;
    out.pending = await outcome(rpc("subscriptionTestAuthorizationUrl"));
    out.legacy = await outcome(rpc("getLegacyRendererPreferences"));
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  // The stand-in is this user's browser: the web addresses' handler in the user's own
  // choices, and $BROWSER as well, so that xdg-open never falls back to a browser the
  // machine may have installed.
  auto environment = this->environment();
  // The handler named here is the file name of the desktop entry written next; the two must stay
  // the same or the address has no handler.
  write_file(fs::path(environment["XDG_CONFIG_HOME"]) / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=tessary-stand-in-browser.desktop\n");
  // `%u` is replaced by the address, which thus reaches the script as `$1`. The scheme under
  // `MimeType` matches the handler line above.
  write_file(fs::path(environment["XDG_DATA_HOME"]) / "applications" / "tessary-stand-in-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  // A generic desktop keeps xdg-open from calling the opener of whichever desktop the tests happen
  // to run under.
  environment["XDG_CURRENT_DESKTOP"] = "X-Generic";
  environment["BROWSER"] = browser.string();
  environment["BROWSER_RECORD"] = record.string();
  environment["FAKE_CONSENT"] = consent.string();
  environment["FAKE_LOGIN"] = (home() / "login.json").string();
  // Built directly and not through `start()`, which would use the fixture's environment without
  // the additions above.
  DesktopProcess app(
      {TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke", "--official-chatgpt-test-cli", codex.string()},
      environment);
  ASSERT_TRUE(app.started().ok()) << app.started().error();

  // The browser holds the address while the page waits for the sign-in.
  ASSERT_TRUE(wait_for_progress("waiting")) << app.output();
  // The record does not exist until the browser is first called, so its first text is the address
  // of the first sign-in.
  auto opened = testing::wait_for_file(record, [](const std::string &text) { return !text.empty(); });
  ASSERT_TRUE(opened) << app.output();
  // The comparison covers the whole file: exactly one address, unchanged, with the newline the
  // script adds. A query cut at the `&` by some shell on the way would show here.
  EXPECT_EQ(*opened, "https://auth.openai.com/oauth/authorize?client_id=stand-in&state=s1\n");
  const fs::path shot = shots_folder() / "sign-in-waiting.png";
  EXPECT_GT(painted_screenshot(display_.name(), shot), 16) << shot;
  write_file(consent, "yes");

  auto out = wait_for_report([](const json &r) { return r.is_object(); });
  ASSERT_TRUE(out) << app.output();
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  EXPECT_EQ((*out)["begun"], "waiting");
  EXPECT_EQ((*out)["finished"]["status"], "complete") << out->dump(2);
  // The account's id is made from the flow's: a flow with id "f1" gives "official-chatgpt-f1".
  // Flow and account list must both carry it.
  const std::string account = "official-chatgpt-" + (*out)["finished"]["id"].get<std::string>();
  EXPECT_EQ((*out)["finished"]["accountId"], account);
  EXPECT_NE(std::find((*out)["accounts"].begin(), (*out)["accounts"].end(), account), (*out)["accounts"].end())
      << out->dump(2);
  // The second sign-in's browser failed: the answer says so and nothing waits.
  EXPECT_EQ((*out)["failing"], json({{"rejected", "无法打开系统浏览器，请重试"}}));
  // The failed start must also end its flow. Left at `waiting`, the page would go on asking for a
  // login that no browser shows.
  EXPECT_EQ((*out)["afterFailure"]["status"], "cancelled") << out->dump(2);
  EXPECT_EQ((*out)["pending"], json({{"rejected", "官方授权尚未开始"}}));
  EXPECT_EQ((*out)["legacy"], json({{"rejected", "当前原生版本不支持操作 getLegacyRendererPreferences"}}));
  // The failing browser was asked too (xdg-open may ask it more than once).
  const std::string asked = read_file(record);
  // One line comes from the first sign-in and at least one from the second. This shows that the
  // second really failed in the browser and not before reaching it.
  EXPECT_GE(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

// A page in the colours of the scheme the web view gives it.
constexpr const char *kSchemePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>theme test</title>
<style>
  body { margin: 0; background: #f4f7f7; color: #12312e; font: 28px sans-serif; }
  #state { margin: 40px; padding: 24px; background: #d9ecea; border-radius: 12px; white-space: pre-wrap; }
  @media (prefers-color-scheme: dark) {
    body { background: #0f1618; color: #dbe9e7; }
    #state { background: #1f3a3d; }
  }
</style>
<script src="lib.js"></script>
<script src="test.js" defer></script>
</head><body><h1 style="margin:40px">Tessary theme</h1><div id="state">waiting</div></body></html>
)HTML";

// Checks two things at each step: the appearance the native windows report, and the colour scheme
// the page sees through its media query. The first start goes through night, day and system and
// saves night; the second start on the same root must come up in night without being told.
TEST_F(WindowShell, ThemeReachesTheWindowsAndTheirPagesAtStartOnSetThemeAndForTheDashboard) {
  // Replaces the page from `SetUp`, before the process is started. This one has a style for each
  // scheme, so the screenshots differ as well.
  write_file(pages_ / "index.html", kSchemePage);
  // One script serves both starts and picks its part by the saved theme: "night" at the start
  // means the second run. The first run therefore sets night again as its last step. Before trying
  // "system" it waits for the dark scheme, so that the light one afterwards is a real change.
  write_test(R"JS(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const dark = () => window.matchMedia("(prefers-color-scheme: dark)").matches;
const themes = () => rpc("smokeWindowThemes");
// The scheme reaches the page's process a moment after the window's setting changed.
async function scheme(wanted) {
  for (let i = 0; i < 200 && dark() !== wanted; i++) await sleep(50);
  return dark();
}
function show(text) { document.getElementById("state").textContent = text; }
(async () => {
  const out = {};
  try {
    const state = await rpc("getState");
    out.start = { theme: state.theme, native: await themes(), dark: await scheme(state.theme === "night") };
    if (state.theme === "night") {
      out.phase = "second";
    } else {
      out.nightAnswer = (await rpc("setTheme", ["night"])).theme;
      out.night = { native: await themes(), dark: await scheme(true) };
      await rpc("openDashboard");
      for (let i = 0; i < 200 && !("dashboard" in (await themes())); i++) await sleep(50);
      out.night.withDashboard = await themes();
      await rpc("smokeCloseViewer");
      show("setTheme night\nmain: " + out.night.native.main + "\nprefers dark: " + out.night.dark);
      await progress(["night"]);
      await widerThan(1050);
      out.dayAnswer = (await rpc("setTheme", ["day"])).theme;
      out.day = { native: await themes(), dark: await scheme(false) };
      show("setTheme day\nmain: " + out.day.native.main + "\nprefers dark: " + out.day.dark);
      await progress(["day"]);
      await widerThan(1070);
      await rpc("setTheme", ["night"]);
      await scheme(true);
      out.systemAnswer = (await rpc("setTheme", ["system"])).theme;
      out.system = { native: await themes(), dark: await scheme(false) };
      await rpc("setTheme", ["night"]);  // for the next start
      out.phase = "first";
    }
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  auto app = start();
  ASSERT_TRUE(app->started().ok()) << app->started().error();
  // The pictures are taken while the page waits, so each shows its own theme. 1060 passes the
  // limit of 1050 only, and 1080 passes 1070.
  for (const auto &[step, width] : {std::pair{"night", "1060"}, std::pair{"day", "1080"}}) {
    ASSERT_TRUE(wait_for_progress(step)) << step << app->output();
    const fs::path shot = shots_folder() / (std::string("theme-") + step + ".png");
    EXPECT_GT(painted_screenshot(display_.name(), shot), 16) << shot;
    // Resizing needs a visible window; the id is looked up again right after.
    ASSERT_TRUE(testing::wait_until([&] { return !main_window().empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowsize", main_window(), width, "600"}).ok());
  }
  auto first = wait_for_report([](const json &r) { return r.is_object(); });
  ASSERT_TRUE(first) << app->output();
  const json &out = *first;
  EXPECT_FALSE(out.contains("error")) << out.dump(2);
  EXPECT_EQ(out["phase"], "first") << out.dump(2);
  // Set up with the default "day": the window has the light appearance of its own.
  EXPECT_EQ(out["start"]["native"], json({{"main", "day"}})) << out.dump(2);
  // The page's media query is checked next to the native setting because the scheme reaches the
  // page separately and later.
  EXPECT_EQ(out["start"]["dark"], false);
  EXPECT_EQ(out["nightAnswer"], "night");
  EXPECT_EQ(out["night"]["native"], json({{"main", "night"}})) << out.dump(2);
  EXPECT_EQ(out["night"]["dark"], true) << "the page's colour scheme";
  // The dashboard was opened after the change to night, so it must take up the current theme as it
  // is built, not only follow later changes.
  EXPECT_EQ(out["night"]["withDashboard"], json({{"main", "night"}, {"dashboard", "night"}})) << out.dump(2);
  EXPECT_EQ(out["dayAnswer"], "day");
  EXPECT_EQ(out["day"]["native"], json({{"main", "day"}})) << out.dump(2);
  EXPECT_EQ(out["day"]["dark"], false);
  // "system" takes the application's own appearance away: the desktop's (here light) shows.
  EXPECT_EQ(out["systemAnswer"], "system");
  // Night was in force just before, so "day" here can only come from dropping the application's
  // own choice.
  EXPECT_EQ(out["system"]["native"], json({{"main", "day"}})) << out.dump(2);
  EXPECT_EQ(out["system"]["dark"], false);
  app->signal(SIGTERM);
  // Fatal because the next start uses the same root: with the first process still alive, the
  // second would only bring its window forward and end.
  ASSERT_EQ(app->wait_exit(), 0) << app->output();

  // The next start sets the saved night up before the page asks anything.
  fs::remove(root_ / "native-smoke.json");
  // Uses the root as the first run left it, saved theme included. The old report had to be removed
  // before this start, since the wait below takes any object and would have returned the first
  // run's.
  auto again = start();
  ASSERT_TRUE(again->started().ok()) << again->started().error();
  auto second = wait_for_report([](const json &r) { return r.is_object(); });
  ASSERT_TRUE(second) << again->output();
  // The page reports "second" only if the saved theme was night when it first read the state.
  EXPECT_EQ((*second)["phase"], "second") << second->dump(2);
  EXPECT_EQ((*second)["start"]["native"], json({{"main", "night"}})) << second->dump(2);
  EXPECT_EQ((*second)["start"]["dark"], true);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(), 0) << again->output();
}

// A session that ends under a window with tracing on: a stop signal, or the X server
// going away. The clients the user pointed at a service (before the window started)
// are wired by the page's tracing; the end puts every file back byte for byte, and the
// run ends with 0, its native-auth socket folder removed.
enum class SessionEnd { stop_signal, display_gone };

// A stop signal sent to a process is taken by one of its threads that does not block
// it, whichever the kernel picks. Each such thread of `pid` gets one here, so the run
// ends well only if every one of them hands the signal on: the kernel could pick any.
// Answers how many were sent.
std::size_t stop_every_open_thread(pid_t pid) {
  std::size_t sent = 0;
  // Linux lists each thread of a process as a folder named after its id. Threads may come and go
  // meanwhile.
  for (const auto &task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    // For a thread that has just ended, the file does not open, the loop body never runs and the
    // thread is passed over.
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      // The mask follows the seven characters of "SigBlk:" as hexadecimal, and `strtoull` skips
      // the tab in between.
      const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      const long thread = std::strtol(task.path().filename().c_str(), nullptr, 10);
      // Signal n is bit n - 1: SIGTERM is 15, so its bit is 0x4000, and a mask with that bit set
      // means the thread blocks it. `tgkill` delivers to that one thread, where `kill` would leave
      // the choice to the kernel. A thread gone by now makes the call fail and is not counted.
      if ((blocked & (1ULL << (SIGTERM - 1))) == 0 && ::syscall(SYS_tgkill, pid, thread, SIGTERM) == 0) ++sent;
    }
  }
  return sent;
}

// Adds the kind of ending as a parameter to the window fixture, so both endings go through the
// same preparation and the same checks.
class WindowSessionEnd : public WindowShell, public ::testing::WithParamInterface<SessionEnd> {};

// The order carries the test: seed the clients' files, point them at a service, record them, let
// the window's tracing rewrite them, end the session, compare. A record taken any earlier would
// miss the pointing, and any later it would contain the gateway's address.
TEST_P(WindowSessionEnd, PutsEveryClientBackAndEndsZero) {
  testing::seed_traced_clients(root_);
  {
    // In a block of its own, so this session has ended before the files are recorded and before
    // the window starts on the same root.
    testing::RpcSession pointing(root_, testing::isolated_runner_environment(home()));
    ASSERT_TRUE(pointing.started().ok()) << pointing.started().error();
    testing::point_clients_at_a_service(pointing);
    // A fatal failure inside the helper returns only from the helper; without this line the test
    // would go on with clients that are half set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(pointing.finish(), 0) << pointing.standard_error();
  }
  // Keyed by the path under the root. It holds whole contents, as the files must come back byte
  // for byte and not merely with the same meaning.
  std::map<std::string, std::optional<std::string>> before;
  for (const auto &[path, text] : testing::traced_client_files()) before[path] = testing::file_state(root_ / path);
  write_test(R"JS(
(async () => {
  const out = {};
  try {
    const state = await rpc("toggleTracing", [true]);
    out.tracing = state.tracingEnabled;
    out.localBaseUrl = state.localBaseUrl;
    out.clients = state.clients;  // what the failure shows
  } catch (error) {
    out.error = String(error);
  }
  await report(out);
})();
)JS");
  // With a thread started before main, as the web engine's allocator has one.
  auto environment = this->environment();
  environment["LD_PRELOAD"] = TESSARY_EARLY_THREAD_LIBRARY;
  // AddressSanitizer stops a program in which another library is loaded before its own runtime, as
  // the preloaded one is; this option turns that check off. It is appended after a colon, so
  // options already set stay in force.
  environment["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
  auto app = std::make_unique<DesktopProcess>(
      std::vector<std::string>{TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment);
  ASSERT_TRUE(app->started().ok());
  // The page reports after the tracing call has returned or failed, so the clients' files are
  // already rewritten when this succeeds.
  auto out = wait_for_report([](const json &r) { return r.is_object() && !r.empty(); });
  ASSERT_TRUE(out) << app->output();
  ASSERT_EQ((*out)["tracing"], true) << out->dump(2);
  // What the gateway's address looks like inside the clients' files; finding it there shows that
  // tracing took effect.
  const std::string origin = testing::gateway_origin(*out);
  // Without this check, the comparison at the end would also pass if tracing had never touched the
  // files.
  for (const char *wired : {"codex/config.toml", "client-home/.gemini/.env"})
    ASSERT_NE(read_file(root_ / wired).find(origin), std::string::npos) << wired << out->dump(2);
  // Read now, because the end of the session removes this file and with it the only note of where
  // the socket folder is.
  auto session = base::try_parse_json(read_file(root_ / "native-auth-session.json"));
  ASSERT_TRUE(session && session->contains("endpoint"));
  const fs::path socket_folder = fs::path((*session)["endpoint"].get<std::string>()).parent_path();
  // The folder has to exist at this point, or its absence after the exit would prove nothing.
  ASSERT_TRUE(fs::exists(socket_folder));

  // With the display gone no signal is sent at all: the process has to notice the lost connection
  // itself and still clean up. For the signal, at least one thread must have taken it, or the wait
  // below would be for nothing.
  if (GetParam() == SessionEnd::stop_signal)
    EXPECT_GT(stop_every_open_thread(app->pid()), 0u);
  else
    display_.stop();
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(120)), 0) << app->output();
  // Compared with the record from before tracing, so both a leftover gateway address and a lost
  // line would show.
  for (const auto &[path, text] : before) EXPECT_EQ(testing::file_state(root_ / path), text) << path;
  // The recovery file belongs to a takeover still in force, so none may be left after everything
  // was put back.
  EXPECT_FALSE(fs::exists(root_ / "gateway-recovery.json"));
  EXPECT_FALSE(fs::exists(socket_folder));
  EXPECT_FALSE(fs::exists(root_ / "native-auth-session.json"));
}

INSTANTIATE_TEST_SUITE_P(Ends, WindowSessionEnd, ::testing::Values(SessionEnd::stop_signal, SessionEnd::display_gone),
                         [](const ::testing::TestParamInfo<SessionEnd> &info) {
                           // GoogleTest allows only letters, digits and underscores here, and each
                           // name must be unique. Named cases are also easier to select than
                           // numbered ones.
                           return info.param == SessionEnd::stop_signal ? std::string("StopSignal")
                                                                        : std::string("DisplayGone");
                         });

// Starts on a root that holds a file but no marker. The refusal must be shown in a dialog and also
// written to the output, and the exit code 2 comes only after the dialog was answered.
TEST_F(WindowShell, FailedStartShowsTheDialogAndExitsTwo) {
  write_file(root_ / "not-empty", "x");
  // The dialog is found by its title, which follows the interface language.
  auto environment = this->environment();
  environment["TSY_SYSTEM_LANGUAGE_TEST"] = "zh-CN";
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string()}, environment);
  ASSERT_TRUE(app.started().ok());
  // `--sync` makes xdotool wait until a matching window appears, so no loop is needed here. The
  // anchors make the title match as a whole, and the limit ends the wait if no dialog comes.
  auto dialog = testing::run_x_tool(display_.name(),
                                    {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tessary 无法启动$"},
                                    std::chrono::seconds(60));
  ASSERT_TRUE(dialog) << dialog.error() << app.output();
  EXPECT_TRUE(app.running()) << "the start waits for the dialog";
  // The tool prints one id per line and the first is used. Without a newline, `find` gives `npos`
  // and `substr` keeps the whole text.
  const std::string id = dialog->substr(0, dialog->find('\n'));
  // The key goes to whichever window has the focus, so the dialog is focused first and the tool
  // waits until it is.
  ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowfocus", "--sync", id, "key", "Return"}).ok());
  EXPECT_EQ(app.wait_exit(), 2) << app.output();
  EXPECT_NE(app.output().find("首次试验必须使用空目录"), std::string::npos) << app.output();
}

// A missing display is no failure: the program says so, carries on without a window and ends with
// 0 on a stop signal.
TEST_F(WindowShell, WithoutADisplayTheStartRunsWithoutAWindow) {
  auto environment = this->environment();
  // Removed after the fixture has set it. The Wayland variable is already gone, so no display
  // remains to be found.
  environment.erase("DISPLAY");
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string()}, environment);
  ASSERT_TRUE(app.wait_for_output("until stopped")) << app.output();
  EXPECT_NE(app.output().find("no display"), std::string::npos);
  // Looks on the fixture's own server, which is running but was not named to the process.
  EXPECT_TRUE(testing::visible_windows(display_.name(), "Tessary").empty());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST_F(WindowShell, RpcRunsNeverOpenAWindow) {
  platform::ChildSpec spec;
  spec.argv = {TESSARY_BINARY_PATH, "--rpc", "--pilot-root", root_.string()};
  // The display is offered here on purpose: that no toolkit shows up must come from `--rpc` and
  // not from the lack of a screen.
  spec.environment = environment();
  // One request on one line. The input ends after it, and the run is expected to answer and finish
  // by itself.
  spec.standard_input = "{\"method\":\"getState\",\"args\":[]}\n";
  spec.timeout = std::chrono::seconds(60);
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->standard_error;
  EXPECT_NE(run->standard_output.find("\"ok\":true"), std::string::npos);
  // A toolkit that was started would usually betray itself by a message with this name, so its
  // absence is checked along with the good answer.
  EXPECT_EQ(run->standard_error.find("Gtk"), std::string::npos) << run->standard_error;
}

// Needs neither display nor process, only a temporary home, hence not the window fixture.
class Installation : public testing::TempHome {};

TEST_F(Installation, PutsTheExecutableDesktopEntryAndIconsInPlace) {
  const fs::path prefix = dir("prefix");
  platform::ChildSpec spec;
  // The executable's folder is taken as the build folder, so the binary must lie at its top. The
  // prefix is given only now, at install time, which is what the `Exec` check below depends on.
  spec.argv = {"cmake", "--install", fs::path(TESSARY_BINARY_PATH).parent_path().string(), "--prefix", prefix.string()};
  spec.timeout = std::chrono::seconds(120);
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->standard_output << run->standard_error;
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "tessary"));
  const std::string entry = read_file(prefix / "share" / "applications" / "app.tessary.desktop.desktop");
  // The newline on each side pins the whole line: "GenericName=Tessary" or "Name=Tessary Beta"
  // would not match. It also means the entry cannot be on the file's first line.
  EXPECT_NE(entry.find("\nName=Tessary\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=app.tessary.desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + (prefix / "bin" / "tessary").string() + "\n"), std::string::npos)
      << "the installed executable, under the prefix given at install time: " << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  for (const char *size : {"48x48", "128x128", "256x256"}) {
    const std::string png = read_file(prefix / "share/icons/hicolor" / size / "apps/app.tessary.desktop.png");
    // A PNG file starts with one byte that is not text, followed by the letters "PNG", so the
    // three characters after the first are compared. Empty text makes `substr` throw, which fails
    // the test too.
    EXPECT_EQ(png.substr(1, 3), "PNG") << size;
  }
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/app.tessary.desktop.svg"));
}

}  // namespace
}  // namespace tessary::shell
