// What a new user meets in the real window, with the built front end served from a
// directory (as self-test runs allow) and one extra script that drives the page and
// waits for the test between steps (a key the test presses on the window).
//
// The ports: tracing on, the dashboard in its own window, tracing off and on again. The
// web engine's processes, children of the application, must hold none of the
// application's sockets, and a port the gateway stopped listening on must be free.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "shell/window_methods.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::read_file;
using testing::write_file;

// The driver's helpers: waiting for what the page shows, telling the test, and waiting
// for the test's key.
constexpr const char *kDriverPrelude = R"JS(
"use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const steps = [];
const tell = (entry) => { steps.push(JSON.stringify(entry)); return ipc.invoke("pilot_smoke_progress", { checks: steps }); };
// Tells the test `entry` and waits until it pressed F9 on the window.
function tellAndWait(entry) {
  const pressed = new Promise((resolve) => {
    const onKey = (event) => {
      if (event.key !== "F9") return;
      window.removeEventListener("keydown", onKey, true);
      resolve();
    };
    window.addEventListener("keydown", onKey, true);
  });
  return tell(Object.assign({ wait: true }, entry)).then(() => pressed);
}
// Waits until `find` answers something, looking again on every change of the document.
function until(find, what, limitMs = 90000) {
  return new Promise((resolve, reject) => {
    const look = () => {
      const found = find();
      if (!found) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve(found);
    };
    const observer = new MutationObserver(look);
    const timer = setTimeout(() => { observer.disconnect(); reject(new Error("not seen in time: " + what)); }, limitMs);
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
    look();
  });
}
const report = (out) => ipc.invoke("pilot_smoke_report", { report: Object.assign({ steps: steps.length }, out) });
)JS";

// A service for ChatGPT (nothing answers at its address), tracing on, the dashboard
// window, tracing off, tracing on again.
constexpr const char *kPortsDriver = R"JS(
(async () => {
  const out = {};
  try {
    // The first run's setup, left once it has looked for clients and configurations (which
    // it has when it moves past the welcome): the next step or the tour is skipped.
    (await until(() => document.querySelector("#setupStart"), "the setup dialog")).click();
    const skip = await until(() => !document.querySelector("#setupStart") &&
      [...document.querySelectorAll("#setupDialog:not(.leaving) .button.quiet, .tour-buttons .button.quiet")]
        .find((b) => !b.disabled && ["Skip", "跳过"].includes(b.textContent.trim())), "a setup step or the tour");
    skip.click();
    await until(() => !document.querySelector("#setupDialog, .tour"), "the first run ended");
    const saved = await rpc("saveProvider", [{ id: "", displayName: "Loopback Service", baseUrl: "http://127.0.0.1:9/v1",
      adapter: "chat-completions", bearerToken: "sk-loopback-test", codexModel: "loop-model" }]);
    await rpc("switchClientProvider", [{ client: "codex", providerId: saved.connections[0].id, takeOverExternalConfig: true }]);
    const on = await rpc("toggleTracing", [true]);
    out.firstOn = on.tracingEnabled;
    out.firstGateway = on.localBaseUrl;
    await rpc("openDashboard");
    await tellAndWait({ name: "dashboard", gateway: on.localBaseUrl });
    const off = await rpc("toggleTracing", [false]);
    out.off = off.tracingEnabled;
    await tellAndWait({ name: "off", gateway: on.localBaseUrl });
    const again = await rpc("toggleTracing", [true]);
    out.secondOn = again.tracingEnabled;
    out.secondGateway = again.localBaseUrl;
    await tellAndWait({ name: "on-again", gateway: again.localBaseUrl });
  } catch (error) {
    out.error = String(error && error.message || error);
  }
  await report(out);
})();
)JS";

// The first run as a person goes through it in a window of 1040 × 560: the setup dialog's
// steps, then the tour's three stops, each measured (the element it describes, its
// spotlight and its bubble) and shown to the test for a screenshot. `THEME` is set first.
constexpr const char *kTourDriver = R"JS(
const box = (element) => {
  if (!element) return null;
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
};
const targets = ["#provider-add", "#modelServiceSwitch, #clientPicker, #page-models .empty-state .button", "#dashBtn"];
(async () => {
  const out = { stops: [] };
  try {
    await rpc("setTheme", [THEME]);
    // The page 1040 × 560: the window is the page and the menu bar above it.
    await rpc("smokeResizeWindow", [{ width: 1040, height: 600, viewport: { width: 1, height: 1 } }]);
    await until(() => window.innerWidth === 1040 && window.innerHeight < 600, "the window resized");
    const inset = 600 - window.innerHeight;
    await rpc("smokeResizeWindow", [{ width: 1040, height: 560 + inset, viewport: { width: 1, height: 1 } }]);
    await until(() => window.innerHeight === 560, "the page 1040 × 560");

    (await until(() => document.querySelector("#setupStart"), "the setup dialog")).click();
    let done = performance.now();
    for (let i = 0; i < 6 && !document.querySelector(".tour"); ++i) {
      const next = await until(() => document.querySelector(".tour") ||
        [...document.querySelectorAll("#setupDialog:not(.leaving) .modal-actions .button")].filter((b) => !b.disabled &&
          !["Skip", "跳过"].includes(b.textContent.trim())).pop(), "a setup step or the tour");
      if (next.classList.contains("tour")) break;
      done = performance.now();
      out.lastPress = next.textContent.trim();
      next.click();
      await until(() => document.querySelector(".tour, #setupDialog.leaving"), "the step leaving");
    }
    await until(() => document.querySelector(".tour"), "the tour");
    out.tourAfterMs = Math.round(performance.now() - done);
    // The first stop is shown once its spotlight is on its element.
    await until(() => document.querySelector(".tour-spotlight")?.getBoundingClientRect().width > 0, "the first stop");
    out.firstStopAfterMs = Math.round(performance.now() - done);
    for (let stop = 0; stop < 3; ++stop) {
      // The stop is shown once its spotlight holds its element.
      const holds = () => {
        const target = box([...document.querySelectorAll(targets[stop])].find((e) => e.offsetParent !== null));
        const spot = box(document.querySelector(`.tour[data-stop="${stop}"] .tour-spotlight`));
        return target && spot && spot.left <= target.left && spot.right >= target.right && spot.top <= target.top &&
          spot.bottom >= target.bottom;
      };
      await until(holds, "the spotlight of stop " + (stop + 1), 10000).catch(() => {});
      // The spotlight moves to its element.
      const spotlight = document.querySelector(".tour-spotlight");
      await new Promise((resolve) => {
        const settled = () => (spotlight.getAnimations().length ? requestAnimationFrame(settled) : resolve());
        requestAnimationFrame(settled);
      });
      const target = [...document.querySelectorAll(targets[stop])].find((e) => e.offsetParent !== null);
      out.stops.push({ title: document.querySelector("#tour-title").textContent, target: box(target),
        spotlight: box(document.querySelector(".tour-spotlight")), bubble: box(document.querySelector(".tour-bubble")) });
      await tellAndWait({ name: "tour-" + (stop + 1) });
      document.querySelector(".tour-buttons .button.primary").click();
    }
    await until(() => !document.querySelector(".tour"), "the tour ended");
    out.seen = localStorage.getItem("tessary.onboardingSeen");
  } catch (error) {
    out.error = String(error && error.message || error);
  }
  await report(out);
})();
)JS";

// The socket inodes process `pid` holds ("socket:[N]" links in /proc/<pid>/fd).
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  // Each open descriptor of a process is a symbolic link in this folder.
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With the error code, a process that has already gone gives an empty set instead of an
  // exception.
  for (const auto &entry : fs::directory_iterator(folder, ec)) {
    std::error_code link_error;
    // A descriptor may be closed between the listing and this call, so a link that cannot be read
    // is passed over.
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    // "socket:[" is 8 characters and the closing bracket one more, so the number has the length
    // minus 9: "socket:[12345]" has 14 characters and leaves the 5 of "12345".
    if (!link_error && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Every process below `root`, with its command name.
std::map<pid_t, std::string> descendants(pid_t root) {
  // All parents are read before the tree is walked, because the listing need not give a parent
  // before its children.
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only folders whose names are all digits are processes; /proc holds other entries beside
    // them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that ended since the listing has nothing left to read and is passed over.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    // Taking the first opening and the last closing parenthesis keeps a name whole: "812 (my (x))
    // S 640" gives the name "my (x)", and the text after it gives state S and parent 640.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[pid] = parent;
    names[pid] = line.substr(open + 1, close - open - 1);
  }
  std::map<pid_t, std::string> below;
  // Each round adds the processes whose parent is `root` or already found, until a round adds
  // none. If 20 is a child of the root and 5 a child of 20, the first round passes 5 too early and
  // adds 20, the second adds 5 and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto &[pid, parent] : parents)
      if ((parent == root || below.contains(parent)) && !below.contains(pid)) {
        below[pid] = names[pid];
        grew = true;
      }
  }
  return below;
}

// One line of the kernel's TCP tables. The inode stays text, so it compares directly with what
// socket_inodes gives.
struct TcpSocket {
  std::string inode;
  unsigned port = 0;
  bool listening = false;
};

// The TCP sockets of the network namespace `pid` is in, IPv4 and IPv6.
std::vector<TcpSocket> tcp_sockets(pid_t pid) {
  std::vector<TcpSocket> sockets;
  // The tables list the sockets of the whole network namespace, not of one process. A caller that
  // wants the process's own must match the inodes.
  for (const char *table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The columns are separated by blanks and the inode is the tenth, so those between are read
      // only to get past them.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty()) continue;
      // The port is the hexadecimal number after the address: "0100007F:1F90" gives 0x1F90, which
      // is 8080. The search from the right suits both tables.
      sockets.push_back(
          {inode, static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)), state == "0A"});
    }
  }
  return sockets;
}

// The number after the last colon, where atoi stops at the path: "host:8080/v1" gives 8080. An
// address without a port gives 0, because after the scheme's colon comes no digit, and the caller
// treats 0 as a failure.
unsigned port_of(const std::string &url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(url.c_str() + colon + 1));
}

// Gives each test a virtual X display, a root that does not exist yet and its own copy of the
// front end. The page and the test take turns: the page appends a step to a progress file and
// waits, the test reads it with next_step, looks at windows and sockets, then lets the page go on
// with release_page. At its end the page writes a report, which also ends any wait for a further
// step.
class NewUserWindow : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    // Removed, so the application starts without any data, as it does for a new user.
    fs::remove_all(root_);
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    // A runtime directory must be accessible to its owner only, so the mode is replaced and not
    // added to.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The screenshots lie beside the executable and not in the temporary home, one folder for each
    // test, emptied at its start.
    shots_ = fs::path(TESSARY_BINARY_PATH).parent_path() / "new-user-shots" / suite;
    fs::remove_all(shots_);
    fs::create_directories(shots_);
    // A copy, because the tests change index.html and must not touch the built site.
    fs::copy(TESSARY_FRONTEND_SITE, pages_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  // The built front end with `driver` after the page's own scripts (in place of the
  // driver an earlier run of the test had).
  void add_driver(const std::string &driver) {
    std::string index = read_file(pages_ / "index.html");
    const std::string tag = "<script src=\"new-user-driver.js\"></script>\n";
    // The tag goes in once. A second call finds it and only replaces the script file, so one test
    // can run with several drivers.
    if (index.find(tag) == std::string::npos) {
      // Placed before the last closing body tag, so the driver runs after the scripts that stand
      // earlier in the page.
      const auto end = index.rfind("</body>");
      ASSERT_NE(end, std::string::npos);
      index.insert(end, tag);
      write_file(pages_ / "index.html", index);
    }
    // The function around both parts keeps their names out of the page's global scope. The prelude
    // comes first because the driver uses its helpers, and its "use strict" works only as the
    // first statement of the function.
    write_file(pages_ / "new-user-driver.js", "(() => {\n" + std::string(kDriverPrelude) + driver + "\n})();\n");
  }

  std::map<std::string, std::string> environment(const std::string &language) const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    // Without the Wayland display and with the x11 backend named below, the window opens on the
    // virtual display, where the X tools can find it.
    environment.erase("WAYLAND_DISPLAY");
    // Keeps the application off the message bus of the session the tests are started from.
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    environment["GDK_BACKEND"] = "x11";
    // Keeps GTK from loading its accessibility bridge, which would look for a bus.
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    environment["TESSARY_TEST_FRONTEND_DIR"] = pages_.string();
    // Any language but "en" gets the Chinese locale; the tests here use "en" and "zh-CN".
    const std::string locale = language == "en" ? "en_US.UTF-8" : "zh_CN.UTF-8";
    environment["LC_ALL"] = locale;
    environment["LANG"] = locale;
    environment["TSY_SYSTEM_LANGUAGE_TEST"] = language;
    return environment;
  }

  // The page's next step (its `step`th entry); nothing after `limit` or once the page
  // reported its end instead.
  std::optional<json> next_step(std::size_t step, std::chrono::milliseconds limit = std::chrono::seconds(150)) {
    // Stays empty when the time runs out or the report appears first; the caller takes both as a
    // step that did not come.
    std::optional<json> entry;
    testing::wait_until(
        [&] {
          // Looked at first: after its report the page sends no further step, so waiting on would
          // only use up the limit.
          if (fs::exists(root_ / "native-smoke.json")) return true;
          // The file may be missing or half written at this moment. Text that does not parse
          // counts as not there yet, and the next look tries again.
          auto all = base::try_parse_json(read_file(root_ / "native-smoke-progress.json"));
          if (!all || !all->contains("checks") || (*all)["checks"].size() < step) return false;
          // The driver stores each step as JSON text inside the list, hence a second parse. Steps
          // count from 1, so step 1 is entry 0.
          entry = base::try_parse_json((*all)["checks"][step - 1].get<std::string>());
          return true;
        },
        limit);
    return entry;
  }
  // Waits until the content parses, not just until the file exists, so a half-written report is
  // not returned.
  std::optional<json> report(std::chrono::milliseconds limit) {
    auto text = testing::wait_for_file(
        root_ / "native-smoke.json",
        [](const std::string &content) { return base::try_parse_json(content).has_value(); }, limit);
    return text ? base::try_parse_json(*text) : std::nullopt;
  }
  void shoot(const std::string &name) {
    const fs::path png = shots_ / (name + ".png");
    // Takes the whole display, so windows that overlap or lie side by side are seen together. A
    // failed screenshot marks the test as failed but lets it go on.
    EXPECT_TRUE(testing::run_x_tool(display_.name(), {"import", "-window", "root", png.string()}).ok()) << png;
  }
  // Waits for a visible window and gives the id of the first, or an empty string when none appears
  // in time.
  std::string main_window() {
    std::vector<std::string> windows;
    testing::wait_until([&] { return !(windows = testing::visible_windows(display_.name(), "Tessary")).empty(); });
    return windows.empty() ? std::string() : windows.front();
  }
  // Lets the page go on past a step that waits for the test.
  void release_page(const std::string &window) {
    // The key goes to the window with the focus, which may be another one such as the dashboard,
    // so the focus is moved first and --sync waits until it has arrived. The page starts listening
    // for F9 before it announces its step, so the key cannot come too early.
    ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowfocus", "--sync", window, "key", "F9"}).ok());
  }

  // A member of the fixture, so the display outlasts the DesktopProcess that a test holds as a
  // local variable.
  testing::XvfbDisplay display_;
  fs::path root_, pages_, runtime_, shots_;
};

// The application's TCP sockets that a process below it holds too, described.
std::string shared_sockets(pid_t app) {
  // A descriptor inherited by a child refers to the same socket and so shows the same inode in
  // both processes. That is what the comparison below looks for.
  const std::set<std::string> own = socket_inodes(app);
  // Narrows the namespace's table to the application's own TCP sockets. Sockets of other kinds are
  // absent from it and so are not reported.
  std::map<std::string, TcpSocket> tcp;
  for (const TcpSocket &socket : tcp_sockets(app))
    if (own.contains(socket.inode)) tcp[socket.inode] = socket;
  std::string found;
  // Each match becomes a line naming the process and the port, such as "name (812) holds the
  // listener on port 8080". An empty text means nothing is shared.
  for (const auto &[pid, name] : descendants(app))
    for (const std::string &inode : socket_inodes(pid))
      if (auto at = tcp.find(inode); at != tcp.end())
        found += name + " (" + std::to_string(pid) + ") holds " +
                 (at->second.listening ? "the listener" : "a connection") + " on port " +
                 std::to_string(at->second.port) + "\n";
  return found;
}

// Any listener in the application's network namespace counts, whoever holds it. A port that a
// child process keeps open after the gateway closed it is therefore found too.
bool listening_on(pid_t app, unsigned port) {
  for (const TcpSocket &socket : tcp_sockets(app))
    if (socket.listening && socket.port == port) return true;
  return false;
}

TEST_F(NewUserWindow, TracingTurnsOnAgainAfterTheDashboardWindowWasOpened) {
  add_driver(kPortsDriver);
  // The driver switches the client "codex" to its new service, so the root is prepared with that
  // client.
  testing::prepare_root_with_clients(root_, {"codex"});
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment("en"));
  ASSERT_TRUE(app.started().ok()) << app.started().error();

  std::string window;
  bool web_processes_seen = false;
  // One round for each tellAndWait of the driver: the dashboard, tracing off and tracing on again.
  for (std::size_t step = 1; step <= 3; ++step) {
    auto entry = next_step(step);
    // Either the page reported an error or nothing came in time. The report, if there is one, says
    // which call failed, so it is printed with the application's output.
    if (!entry) {
      shoot("stuck");
      FAIL() << "no step " << step << "; report: " << (report(std::chrono::seconds(1)).value_or(json()).dump(2)) << "\n"
             << app.output();
    }
    // Found once and kept, because the script that waits for F9 runs in the main window even while
    // the dashboard is open.
    if (window.empty()) window = main_window();
    ASSERT_FALSE(window.empty());
    const std::string name = (*entry)["name"];
    // In the step "off" the driver sends the address from before tracing was turned off, so the
    // port that must now be free is known.
    const unsigned gateway = port_of((*entry)["gateway"].get<std::string>());
    ASSERT_NE(gateway, 0u) << entry->dump();
    if (name == "dashboard") {
      // The dashboard's page has loaded, so its web process runs.
      ASSERT_TRUE(
          testing::wait_until([&] { return !testing::visible_windows(display_.name(), kDashboardTitle).empty(); },
                              std::chrono::seconds(60)));
      // This file shows that the dashboard's page got as far as running, so the processes are
      // looked at only after it.
      EXPECT_TRUE(testing::wait_for_file(root_ / "traces" / "native-viewer-smoke.json", [](const std::string &text) {
        return base::try_parse_json(text).has_value();
      })) << "the dashboard's page loaded";
      // Linux keeps 15 characters of a process name, so the 16 of "WebKitWebProcess" end in
      // "Proces" here.
      for (const auto &[pid, process] : descendants(app.pid()))
        web_processes_seen = web_processes_seen || process.starts_with("WebKitWebProces");
      // For a person to look at: the dashboard once its page has painted.
      const auto dashboard = testing::visible_windows(display_.name(), kDashboardTitle);
      const fs::path alone = shots_ / "dashboard-window.png";
      testing::wait_until(
          [&] {
            // Taken by its window id, so the main window's colours do not count. A failed try is
            // repeated until the limit.
            if (!testing::run_x_tool(display_.name(), {"import", "-window", dashboard[0], alone.string()}).ok())
              return false;
            // "%k" gives the number of different colours in the picture. An unpainted window has
            // very few, so more than 16 is taken as painted. The wait's result is not checked,
            // since it only serves the screenshot.
            auto colours = testing::run_x_tool(display_.name(), {"convert", alone.string(), "-format", "%k", "info:"});
            return colours && std::atoi(colours->c_str()) > 16;
          },
          std::chrono::seconds(30));
      shoot("dashboard");
      EXPECT_TRUE(listening_on(app.pid(), gateway));
    }
    if (name == "off") {
      EXPECT_FALSE(listening_on(app.pid(), gateway)) << "port " << gateway << " is still listened on after tracing off";
    }
    // Checked in each step while the page still waits for its key, so the driver changes nothing
    // during the comparison.
    EXPECT_EQ(shared_sockets(app.pid()), "") << "after step " << name;
    release_page(window);
  }
  // Without this the empty results above could mean that no web process was found to compare with.
  EXPECT_TRUE(web_processes_seen) << "the web engine's processes are children of the application";

  auto out = report(std::chrono::seconds(60));
  // The report comes only after the last key, when the driver has left its steps or caught an
  // error.
  ASSERT_TRUE(out) << app.output();
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  EXPECT_EQ((*out)["firstOn"], true) << out->dump(2);
  EXPECT_EQ((*out)["off"], false) << out->dump(2);
  EXPECT_EQ((*out)["secondOn"], true) << out->dump(2);
  shoot("end");

  app.signal(SIGTERM);
  // A request to end must lead to an orderly exit with code 0, not to death by the signal.
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

// A stop's bubble beside the element it describes (just below or above it, not over
// it) and its spotlight around the element; what is wrong, or nothing.
std::string misplaced(const json &stop, int width, int height) {
  // The driver sends null for an element it did not find, so the parts are checked before their
  // sides are read.
  if (!stop["target"].is_object() || !stop["spotlight"].is_object() || !stop["bubble"].is_object())
    return "a part is missing";
  auto at = [](const json &box, const char *side) { return box[side].get<double>(); };
  const json &target = stop["target"], &spot = stop["spotlight"], &bubble = stop["bubble"];
  // Touching edges still count as holding: the spotlight may be exactly as large as the element.
  if (!(at(spot, "left") <= at(target, "left") && at(spot, "right") >= at(target, "right") &&
        at(spot, "top") <= at(target, "top") && at(spot, "bottom") >= at(target, "bottom")))
    return "the spotlight does not hold the element";
  // At most 24 pixels may lie between the two. With the element ending at 100, a bubble starting
  // at 112 is next to it, one at 130 is too far away and one at 95 covers it.
  const bool below = at(bubble, "top") >= at(target, "bottom") && at(bubble, "top") - at(target, "bottom") <= 24;
  const bool above = at(bubble, "bottom") <= at(target, "top") && at(target, "top") - at(bubble, "bottom") <= 24;
  if (!below && !above) return "the bubble is not next to the element";
  // At the sides 15 pixels must stay free, so in a width of 1040 the bubble may reach from 15 to
  // 1025. At the top and bottom it only has to stay inside.
  if (at(bubble, "left") < 15 || at(bubble, "right") > width - 15 || at(bubble, "top") < 0 ||
      at(bubble, "bottom") > height)
    return "the bubble leaves the window";
  return "";
}

// The driver measures the three stops itself and waits at each for a screenshot; the places are
// judged afterwards from its report.
TEST_F(NewUserWindow, TheTourShowsEachStopBesideItsElementRightAfterTheSetup) {
  struct Run {
    const char *language;
    const char *theme;
  };
  for (const Run run : {Run{"en", "night"}, Run{"zh-CN", "day"}}) {
    SCOPED_TRACE(run.language);
    // next_step and report read below root_, so each run needs its own. With the first run's files
    // still there the second would seem finished at once, and the setup would not be a first
    // run's.
    root_ = dir(std::string("root-") + run.language);
    fs::remove_all(root_);
    // The tour's driver reads THEME without declaring it, so the constant must stand before it.
    add_driver(std::string("const THEME = \"") + run.theme + "\";\n" + kTourDriver);
    DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment(run.language));
    ASSERT_TRUE(app.started().ok()) << app.started().error();
    std::string window;
    for (std::size_t step = 1; step <= 3; ++step) {
      auto entry = next_step(step);
      if (!entry) {
        shoot(std::string("stuck-") + run.language);
        FAIL() << "no step " << step << "; report: " << report(std::chrono::seconds(1)).value_or(json()).dump(2) << "\n"
               << app.output();
      }
      if (window.empty()) window = main_window();
      ASSERT_FALSE(window.empty());
      // The step, the language and the theme make the name, such as "tour-1-en-night", so the
      // second run does not overwrite the first.
      shoot((*entry)["name"].get<std::string>() + "-" + run.language + "-" + run.theme);
      release_page(window);
    }
    auto out = report(std::chrono::seconds(60));
    ASSERT_TRUE(out) << app.output();
    EXPECT_FALSE(out->contains("error")) << out->dump(2);
    // The page's local storage keeps strings, so this is the text "true" and not a boolean.
    EXPECT_EQ((*out)["seen"], "true");
    ASSERT_EQ((*out)["stops"].size(), 3u) << out->dump(2);
    // The size the driver gave the page before the tour; the boxes are measured in the same page
    // coordinates.
    for (const json &stop : (*out)["stops"]) EXPECT_EQ(misplaced(stop, 1040, 560), "") << stop.dump();
    // The times are printed for a reader and not compared, since they depend on the machine.
    std::cout << run.language << ": after " << (*out)["lastPress"] << " the tour came in " << (*out)["tourAfterMs"]
              << " ms, its first stop in " << (*out)["firstStopAfterMs"] << " ms\n";
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
  }
}

// The colour at (40, 120) of the window, below its menu bar, as "RRGGBB"; empty when it
// cannot be taken.
std::string page_area_colour(const std::string &display, const std::string &window, const fs::path &png) {
  // Takes the one window by its id, so the coordinates count from its own corner and not from the
  // display's.
  if (!testing::run_x_tool(display, {"import", "-window", window, png.string()}).ok()) return "";
  auto colour = testing::run_x_tool(display, {"convert", png.string(), "-format", "%[hex:p{40,120}]", "info:"});
  // Cut to six characters, which drops the alpha digits that may follow the colour.
  return colour ? colour->substr(0, 6) : "";
}

// The colour of the window's pixel at (x, y).
std::string window_colour_at(const std::string &display, const std::string &window, const fs::path &png, int x, int y) {
  if (!testing::run_x_tool(display, {"import", "-window", window, png.string()}).ok()) return "";
  // For x 1150 and y 700 this asks for "%[hex:p{1150,700}]".
  const std::string at = "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
  auto colour = testing::run_x_tool(display, {"convert", png.string(), "-format", at, "info:"});
  return colour ? colour->substr(0, 6) : "";
}

// Before the page paints, the window shows the theme's background, not a white frame: a
// first start chooses the night theme, the second start's page holds its first paint
// back for some seconds while the test looks at the window.
TEST_F(NewUserWindow, TheWindowShowsTheThemesBackgroundBeforeThePagePaints) {
  // Replaces the whole front end by a tiny page. Its script stands in the head, so it runs before
  // the body is read and painted.
  const auto page = [this](const std::string &head_script) {
    write_file(pages_ / "index.html",
               "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Tessary</title><script>" + head_script +
                   "</script></head><body><p>page</p></body></html>\n");
  };
  // The report is sent only once setTheme has been answered, so the test does not end the
  // application before the theme was taken.
  page(
      "window.__TESSARY_IPC__.invoke('pilot_rpc', { method: 'setTheme', args: ['night'] }).then(() => "
      "window.__TESSARY_IPC__.invoke('pilot_smoke_report', { report: { theme: 'night' } }));");
  {
    // The block ends the first application before the second starts on the same root, where it
    // finds the chosen theme.
    DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment("en"));
    ASSERT_TRUE(app.started().ok()) << app.started().error();
    ASSERT_TRUE(report(std::chrono::seconds(120))) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
  }
  fs::remove(root_ / "native-smoke.json");
  // The loop keeps the page's only script thread busy for 8 seconds, so nothing of the page is
  // painted. The window must be found and its colour taken within that time.
  page("const until = Date.now() + 8000; while (Date.now() < until) {}");
  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment("en"));
  ASSERT_TRUE(app.started().ok()) << app.started().error();
  const std::string window = main_window();
  ASSERT_FALSE(window.empty()) << app.output();
  const std::string colour = page_area_colour(display_.name(), window, shots_ / "before-the-page.png");
  EXPECT_EQ(colour, "0F1618") << "the night theme's background (app.css --bg)";
  // What the toolkit has not drawn yet (a window just shown, an edge just grown) the X
  // server paints with the window's own background: with the application stopped, a
  // grown window shows the theme's background there, not black.
  app.signal(SIGSTOP);
  // The X server changes the size itself, so this works while the application is stopped. The
  // result is kept and asserted only after SIGCONT: a failed ASSERT leaves the function at once,
  // which would leave the process stopped.
  const bool grown = testing::run_x_tool(display_.name(), {"xdotool", "windowsize", window, "1200", "760"}).ok();
  // In the new size of 1200 by 760 this point lies 50 from the right edge and 60 from the bottom,
  // in the part that was gained.
  const std::string edge = window_colour_at(display_.name(), window, shots_ / "grown-while-stopped.png", 1150, 700);
  app.signal(SIGCONT);
  ASSERT_TRUE(grown);
  EXPECT_EQ(edge, "0F1618") << "the night theme's background where the window grew";
  app.signal(SIGTERM);
  // Only waits for the end; unlike after the first start, the exit code is not compared.
  app.wait_exit();
}

}  // namespace
}  // namespace tessary::shell
