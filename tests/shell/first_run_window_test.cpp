// A person's first run in the real window: the built front end served from a directory (as
// self-test runs allow) with one extra script that says which element a person would press
// next and where it is; the test presses it with a real pointer click (xdotool) or types
// into it, and takes a screenshot of the whole screen before every step. Along the way: the
// setup dialog and the tour, a service on a loopback upstream, ChatGPT switched to it,
// tracing on, a request through the gateway counted on the Trace page, the dashboard
// window, tracing off with the client's file put back.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "clients/client_wiring_records.hpp"
#include "desktop_session.hpp"
#include "net/http_client.hpp"
#include "platform/environment.hpp"
#include "shell/window_methods.hpp"
#include "support/fake_http_server.hpp"
#include "support/model_answers.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopProcess;
using testing::read_file;
using testing::write_file;

// The steps of the run. Each `press` waits until the element is shown and enabled, hands
// its place to the test and waits for a trusted click on it (a typed text also for its
// value); everything else waits for what the page shows. Errors end the run with a report.
constexpr const char *kDriver = R"JS(
(() => {
"use strict";
const ipc = window.__TESSARY_IPC__;
const rpc = (method, args) => ipc.invoke("pilot_rpc", { method, args: args || [] });
const steps = [];
const tell = (entry) => { steps.push(JSON.stringify(entry)); return ipc.invoke("pilot_smoke_progress", { checks: steps }); };
// Waits until `find` answers something, looking again on every change of the document
// and every input (a typed value changes no node).
function until(find, what, limitMs = 90000) {
  return new Promise((resolve, reject) => {
    const stop = () => {
      observer.disconnect();
      document.removeEventListener("input", look, true);
      clearTimeout(timer);
    };
    const look = () => {
      let found = null;
      try { found = find(); } catch (error) { found = null; }
      if (!found) return false;
      stop();
      resolve(found);
      return true;
    };
    const observer = new MutationObserver(look);
    const timer = setTimeout(() => { stop(); reject(new Error("not seen in time: " + what)); }, limitMs);
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    document.addEventListener("input", look, true);
    look();
  });
}
const usable = (element) => element && element.getClientRects().length > 0 && !element.disabled &&
  !element.closest("[hidden]") && !element.closest("[inert]");
const find = (selector, text) => () =>
  [...document.querySelectorAll(selector)].find((e) => usable(e) && (text === undefined || e.textContent.includes(text))) || null;
const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
// Waits for the element to stop moving (dialogs slide in).
async function settled(element) {
  let last = "";
  for (let i = 0; i < 120; ++i) {
    const r = element.getBoundingClientRect();
    const now = [r.left, r.top, r.width, r.height].map(Math.round).join();
    if (now === last) return;
    last = now;
    await frame();
  }
}
// A press the test made where the element no longer was (the page moved between the
// measure and the click, on a loaded machine) is asked for again at its new place.
async function press(name, selector, text, typed) {
  const element = await until(find(selector, text), name);
  for (let attempt = 1; ; ++attempt) {
    element.scrollIntoView({ block: "nearest", inline: "nearest" });
    await settled(element);
    const r = element.getBoundingClientRect();
    let listener = null;
    const clicked = new Promise((resolve) => {
      listener = (event) => {
        if (!event.isTrusted || !element.contains(event.target)) return;
        resolve(true);
      };
      document.addEventListener("click", listener, true);
    });
    const entry = { name, x: Math.round(r.left + Math.min(r.width / 2, 24)), y: Math.round(r.top + r.height / 2),
                    innerWidth: window.innerWidth, innerHeight: window.innerHeight };
    if (typed !== undefined) entry.type = typed;
    await tell(entry);
    let timer = null;
    const missed = new Promise((resolve) => { timer = setTimeout(() => resolve(false), 20000); });
    const landed = await Promise.race([clicked, missed]);
    clearTimeout(timer);
    document.removeEventListener("click", listener, true);
    if (landed) break;
    if (attempt === 3) throw new Error("the press never reached the element: " + name);
  }
  if (typed !== undefined) await until(() => element.value === typed, name + " typed");
  return element;
}
// A key the test presses on the window.
const key = (name, keyName) => tell({ name, key: keyName });
(async () => {
  const out = {};
  try {
    // The setup dialog, then whatever setup steps apply, then the tour's stops.
    await until(find("#setupDialog"), "the setup dialog");
    const start = await press("setup-start", "#setupStart");
    await until(() => !start.isConnected || !usable(start), "the welcome left");
    for (let i = 0; i < 6; ++i) {
      // A step that is leaving is not pressed again.
      const step = "#setupDialog:not(.leaving)";
      const next = await until(() => document.querySelector(".tour") || document.querySelector(step + " #importRun") ||
        find(step + " .modal-actions .button", "完成")() || find(step + " .modal-actions .button.primary")(), "a setup step or the tour");
      if (next.classList.contains("tour")) break;
      if (next.id === "importRun") {
        // The last step offers the installed ChatGPT client, chosen, once its search
        // ended: it is taken in, then the setup is done and the tour begins.
        await until(() => document.querySelector(step + " .import-group input:checked") && find(step + " #importRun")(), "the import offer");
        await press("setup-import", step + " #importRun");
        await until(() => !find(step + " #importRun")(), "the import done");
        await press("setup-done", step + " .modal-actions .button", "完成");
        await until(() => document.querySelector(".tour"), "the tour");
        break;
      }
      // The step leaves once the page has taken the press.
      const pressed = await press("setup-" + next.textContent.trim(), step + " .modal-actions .button", next.textContent.trim());
      await until(() => !pressed.isConnected || !usable(pressed), "the step left");
    }
    for (let stop = 0; document.querySelector(".tour"); ++stop) {
      if (stop > 3) throw new Error("the tour does not end");
      const title = (await until(find("#tour-title"), "a tour stop")).textContent;
      await press("tour-" + stop, ".tour-buttons .button.primary");
      await until(() => !document.querySelector(".tour") || document.querySelector("#tour-title")?.textContent !== title, "the next stop");
    }
    out.tourSeen = localStorage.getItem("tessary.onboardingSeen");

    // A service of one's own on the loopback upstream.
    await press("settings", '.rail [data-page="settings"]');
    await press("provider-add", "#provider-add");
    await press("custom-provider", "#customProvider");
    await press("provider-name", "#provider-name", undefined, SERVICE);
    await press("provider-url", "#provider-url", undefined, UPSTREAM);
    await press("provider-key", "#provider-key", undefined, "sk-loopback-test");
    await press("provider-save", "#providerEditor .modal-footer button.primary");
    await until(find("#providerEditor h2", "编辑模型服务"), "the saved service");
    for (let i = 0; document.querySelector(".modal-backdrop"); ++i) {
      if (i > 5) throw new Error("the dialogs do not close");
      const open = document.querySelectorAll(".modal-backdrop").length;
      await key("close-dialog-" + i, "Escape");
      await until(() => document.querySelectorAll(".modal-backdrop").length < open, "a dialog closed");
    }

    // ChatGPT to that service, and its default model from the service's list.
    await press("models", '.rail [data-page="models"]');
    await press("service-picker", "#modelServiceSwitch .picker-button");
    await press("service-option", '#modelServiceSwitch [role="option"]', SERVICE);
    const switched = await until(() => find(".modal .button", "备份并切换")() ||
      find("#modelServiceSwitch .picker-value", SERVICE)(), "the switch");
    if (switched.classList.contains("button")) await press("backup-and-switch", ".modal .button", "备份并切换");
    await until(find("#modelServiceSwitch .picker-value", SERVICE), "the service chosen");
    await press("model-picker", "#page-models .control-wide:not(#modelServiceSwitch) .picker-button");
    await press("model-option", '#page-models [role="option"]', MODEL);
    await until(find("#page-models .picker-value", MODEL), "the model chosen");

    // Tracing on; the test sends a request through the gateway; the readout counts it.
    await press("trace", '.rail [data-page="signal"]');
    await press("capture", "#captureBtn");
    // Taking over the client's own configuration may be confirmed first.
    const on = await until(() => find("#stopCaptureBtn")() || find(".modal .modal-footer .button.primary")(), "tracing on or its question");
    if (on.id !== "stopCaptureBtn") await press("capture-confirm", ".modal .modal-footer .button.primary");
    await until(find("#stopCaptureBtn"), "tracing on");
    const state = await rpc("getState");
    out.readoutBefore = document.querySelector("#tokenReadout .readout-value").textContent;
    await tell({ name: "request", request: state.localBaseUrl });
    await until(find("#tokenReadout .readout-value", "1,234"), "the request counted");
    out.readout = document.querySelector("#tokenReadout .readout-value").textContent;
    out.sources = [...document.querySelectorAll(".source")].map((e) => e.textContent);

    // The dashboard in its own window.
    await press("dashboard", "#dashBtn");
    await tell({ name: "dashboard", dashboard: true });

    // Tracing off.
    await press("stop-capture", "#stopCaptureBtn");
    await until(find("#captureBtn"), "tracing off");
    out.tracingAfter = (await rpc("getState")).tracingEnabled;
  } catch (error) {
    out.error = String(error && error.message || error);
  }
  out.steps = steps.length;
  await ipc.invoke("pilot_smoke_report", { report: out });
})();
})();
)JS";

// The upstream: a model list and a fixed answer with its usage for every Responses request.
void answer_like_a_service(testing::FakeStream &stream) {
  // The request body is taken in full before either answer, so the sender is not still writing
  // when the reply arrives.
  testing::read_whole_body(stream);
  const std::string &target = stream.request().target;
  // Only the end of the target is compared, because the service's address already carries "/v1":
  // the list may be asked for as "/v1/models". The id answered here must equal the driver's MODEL,
  // or the model-option press finds nothing to choose.
  if (target.ends_with("/models")) {
    testing::answer_json(stream,
                         {{"object", "list"}, {"data", json::array({{{"id", "loop-model"}, {"object", "model"}}})}});
    return;
  }
  // Every other target gets this one completed message, whatever was asked. The usage below is
  // what the walk measures: 1000 tokens in and 234 out make the 1234 that the page must show as
  // "1,234".
  json text_part = {{"type", "output_text"}, {"text", "hi"}, {"annotations", json::array()}};
  json message = {{"type", "message"},
                  {"id", "m1"},
                  {"role", "assistant"},
                  {"status", "completed"},
                  {"content", json::array({text_part})}};
  testing::answer_json(stream, {{"id", "resp_1"},
                                {"object", "response"},
                                {"status", "completed"},
                                {"model", "loop-model"},
                                {"output", json::array({message})},
                                {"usage", {{"input_tokens", 1000}, {"output_tokens", 234}, {"total_tokens", 1234}}}});
}

// What the whole walk may take. It ends before CTest's limit for the test, so that a walk
// that stops getting anywhere is reported with what it was doing.
constexpr auto kWalkBudget = std::chrono::seconds(250);

// What ChatGPT sends once its file points at the gateway: the status answered.
int send_through(const std::string &base, std::chrono::milliseconds limit) {
  // The request takes the path a client would: `base` is the address the page reported as
  // localBaseUrl, and "/v1/responses" is added to it here, so `base` must not already end in
  // "/v1".
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/responses";
  // The client presents the gateway's key. The test later checks that the upstream received the
  // service's key instead, which shows that the gateway replaced this header on the way.
  request.headers = {{"content-type", "application/json"},
                     {"authorization", "Bearer " + std::string(clients::kGatewayKey)}};
  request.body = R"({"model":"loop-model","input":"hi"})";
  net::HttpClientOptions options;
  // The caller passes what remains of the walk's budget, so a gateway that never answers cannot
  // hold the test past its deadline.
  options.total_timeout = limit;
  auto answer = net::http_fetch(request, options);
  // 0 stands for no answer at all, such as a refused connection or a timeout. It is no HTTP
  // status, so the caller's comparison with 200 fails for it as for any error status.
  return answer.ok() ? answer->status : 0;
}

// The fixture holds what has to exist before the application starts, namely the screen, the
// patched pages and the directories, and the helpers that read the driver's files and act on the
// screen. The files under root_ carry messages from page to test; clicks and keys are the way
// back.
class FirstRunWindow : public testing::TempHome {
 protected:
  // The base class goes first because the directories below come from it. A failed ASSERT here
  // keeps the test body from running, so the body can count on a working display and a patched
  // index.html.
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    // Whatever is at the root is removed, so the progress and report files that the test waits for
    // can only come from this run. The test body fills the directory again before the application
    // starts.
    root_ = dir("root");
    fs::remove_all(root_);
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    // The desktop convention for XDG_RUNTIME_DIR asks for a directory that only its owner can use,
    // and libraries may refuse or complain about wider permissions.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // Screenshots go beside the binary, not into the test's home. Those of an earlier run are
    // cleared first, or a shorter run would leave old pictures among its own.
    shots_ = fs::path(TESSARY_BINARY_PATH).parent_path() / "first-run-shots";
    fs::remove_all(shots_);
    fs::create_directories(shots_);
    // The built front end as it is embedded, with the driver after the page's own scripts.
    fs::copy(TESSARY_FRONTEND_SITE, pages_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The last "</body>" is the one that closes the page, even if the same text occurs earlier,
    // for example inside a script. Only the copy in pages_ is changed, never the built front end
    // itself.
    std::string index = read_file(pages_ / "index.html");
    const auto end = index.rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    index.insert(end, "<script src=\"first-run-driver.js\"></script>\n");
    write_file(pages_ / "index.html", index);
  }

  // Starts from the environment of the test itself, so paths and library settings carry over, and
  // then replaces what would tie the application to the desktop of whoever runs the test.
  std::map<std::string, std::string> environment() const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    // With a Wayland display in reach, the toolkit could open its windows there, where xdotool and
    // the screenshots would not see them. GDK_BACKEND below fixes the choice to X11 as well.
    environment.erase("WAYLAND_DISPLAY");
    // Keeps the application off the session bus of the person running the test. The private
    // XDG_RUNTIME_DIR is needed for this too, since the bus is by convention also looked for there
    // when no address is set.
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    environment["GDK_BACKEND"] = "x11";
    // Without a session bus the toolkit's accessibility bridge has nothing to connect to; this
    // keeps it from being loaded.
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    environment["TESSARY_TEST_FRONTEND_DIR"] = pages_.string();
    // The driver finds several buttons and one heading by their Chinese text, so the page has to
    // come up in Chinese whatever the language of the machine. Another language would leave those
    // waits to run out.
    environment["LC_ALL"] = "zh_CN.UTF-8";
    environment["LANG"] = "zh_CN.UTF-8";
    environment["TSY_SYSTEM_LANGUAGE_TEST"] = "zh-CN";
    return environment;
  }

  // Waits until the driver has told at least `entries` steps and returns the whole document. The
  // driver sends its full list each time, so step n stays at index n - 1 and none is lost if two
  // arrive between looks. Nothing is returned once `limit` has passed.
  std::optional<json> progress(std::size_t entries, std::chrono::milliseconds limit) {
    auto text = testing::wait_for_file(
        root_ / "native-smoke-progress.json",
        [&](const std::string &content) {
          // Text that does not parse, such as a file caught half written, counts as not there yet,
          // and so does JSON without "checks".
          auto value = base::try_parse_json(content);
          return value && value->contains("checks") && (*value)["checks"].size() >= entries;
        },
        limit);
    if (!text) return std::nullopt;
    return base::try_parse_json(*text);
  }
  // The driver reports once, at its very end, with either its results or an "error". The short
  // default limit suits the question whether a report exists already; the end of the test passes
  // the remaining budget instead.
  std::optional<json> report(std::chrono::milliseconds limit = std::chrono::seconds(1)) {
    auto text = testing::wait_for_file(
        root_ / "native-smoke.json",
        [](const std::string &content) { return base::try_parse_json(content).has_value(); }, limit);
    return text ? base::try_parse_json(*text) : std::nullopt;
  }
  // Two digits keep the pictures in the order of the steps when sorted by name: step 7 gives
  // "07-models.png" if that is its name. A failed screenshot marks the test as failed but does not
  // stop the walk.
  void shoot(std::size_t step, const std::string &name) {
    char number[8];
    std::snprintf(number, sizeof number, "%02zu", step);
    const fs::path png = shots_ / (std::string(number) + "-" + name + ".png");
    EXPECT_TRUE(testing::run_x_tool(display_.name(), {"import", "-window", "root", png.string()}).ok()) << png;
  }
  // The main window's place on the screen, with the page's origin inside it.
  std::optional<std::pair<int, int>> page_origin(const std::string &window, int inner_width, int inner_height) {
    // With --shell the tool prints lines such as X=100 and WIDTH=1200. For an inner width of 1180
    // the page then begins at 100 + 1200 - 1180 = 120 on the screen. A value missing from the
    // output counts as 0 through the map.
    auto shape = testing::run_x_tool(display_.name(), {"xdotool", "getwindowgeometry", "--shell", window});
    if (!shape) return std::nullopt;
    std::map<std::string, int> values;
    std::istringstream lines(*shape);
    for (std::string line; std::getline(lines, line);)
      if (auto at = line.find('='); at != std::string::npos)
        values[line.substr(0, at)] = std::atoi(line.c_str() + at + 1);
    // The web view fills the window's bottom right; anything above or left of it is frame.
    return std::make_pair(values["X"] + values["WIDTH"] - inner_width, values["Y"] + values["HEIGHT"] - inner_height);
  }

  // The application is a local of the test body, so it is gone before this member is destroyed and
  // never outlives its screen.
  testing::XvfbDisplay display_;
  // root_ is the application's data root, where it also leaves the progress and report files;
  // pages_ is the patched front end, runtime_ its private runtime directory and shots_ the folder
  // for pictures.
  fs::path root_, pages_, runtime_, shots_;
};

// Page and test take turns. The driver appends an entry and waits for its effect in the document;
// the loop picks the entry up by number, takes a picture and performs it with a real pointer or
// keyboard. The claims about files, keys and counts are checked outside the page.
TEST_F(FirstRunWindow, APersonSetsUpTracesOneRequestAndGetsTheClientFileBack) {
  // Declared before the application, so it is destroyed after it and stays reachable for the
  // gateway throughout the walk.
  testing::FakeHttpServer upstream(answer_like_a_service);
  const std::string upstream_url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1";
  // The driver uses UPSTREAM, SERVICE and MODEL without declaring them, so they must stand before
  // its text. They cannot be fixed in the text itself, because the port is known only once the
  // upstream listens.
  write_file(pages_ / "first-run-driver.js", "const UPSTREAM = \"" + upstream_url +
                                                 "\";\nconst SERVICE = \"Loopback Service\";\n"
                                                 "const MODEL = \"loop-model\";\n" +
                                                 kDriver);
  // A root used before with ChatGPT's command-line client installed and its own
  // configuration, which tracing takes over and gives back.
  const std::string original = "model = \"my-model\"\n";
  // The client has to be in place before the start, because the setup dialog offers to import the
  // installed one it finds. Its own configuration is written after this call, into the directory
  // prepared here.
  testing::prepare_root_with_clients(root_, {"codex"});
  write_file(root_ / "codex" / "config.toml", original);

  DesktopProcess app({TESSARY_BINARY_PATH, "--pilot-root", root_.string(), "--smoke"}, environment());
  ASSERT_TRUE(app.started().ok()) << app.started().error();

  // One deadline covers every wait of the walk, so slow steps use up the time of later ones and
  // the total stays bounded.
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  auto left = [&deadline] {
    // Never less than a second, so a late step still gets one real look: after 240 of the 250
    // seconds a wait may take 10, and after 260 it still gets 1.
    return std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::seconds(1));
  };
  // These are filled along the way: the window at the first entry, the file's text at "capture"
  // and the gateway's address at "request". The checks after the loop need the last two.
  std::string main_window, before_tracing, gateway;
  bool dashboard_seen = false;
  // `step` counts entries, not distinct presses. A press that missed is told again under the same
  // name, as an entry of its own with a new place, and is performed like any other.
  for (std::size_t step = 1;; ++step) {
    auto now = progress(step, left());
    // No new entry came before the deadline. A report that is complete and free of errors still
    // ends the walk normally; anything else is a failure.
    if (!now) {
      shoot(step, "stuck");
      auto out = report();
      if (out && !out->contains("error") && out->contains("tracingAfter")) break;
      // The report, the output and the thread list are gathered while the application object is
      // still alive, since leaving the test body destroys it.
      FAIL() << "no step " << step << "; report: " << (out ? out->dump(2) : "none") << "\n"
             << app.output() << "\nthe application's threads:\n"
             << testing::process_threads(app.pid());
    }
    // Each element of "checks" is itself a string of JSON, because the driver stringifies every
    // entry before sending, so it needs a second parse.
    auto entry = base::try_parse_json((*now)["checks"][step - 1].get<std::string>());
    ASSERT_TRUE(entry);
    const std::string name = (*entry)["name"];
    // Looked up once, at the first entry, while no dashboard has been opened, and kept from then
    // on. Exactly one match is required, as clicks placed by a wrong window would land elsewhere.
    if (main_window.empty()) {
      auto windows = testing::visible_windows(display_.name(), "Tessary");
      ASSERT_EQ(windows.size(), 1u);
      main_window = windows[0];
    }
    // The web process paints a moment after the page changed; the screenshot is for a
    // person to look at, the checks are the page's.
    shoot(step, name);
    // ChatGPT's file as the switch to the service left it, before tracing takes it over.
    if (name == "capture") before_tracing = read_file(root_ / "codex" / "config.toml");
    // This entry carries no coordinates and must be handled before the code for clicks. The driver
    // meanwhile waits for "1,234" in the readout, which only this request can bring about.
    if (entry->contains("request")) {
      // What ChatGPT would send once its file points at the gateway.
      const std::string base = (*entry)["request"];
      gateway = base;
      const std::string config = read_file(root_ / "codex" / "config.toml");
      // Turning tracing on must already have written the gateway's address into the client's file.
      // Otherwise the request below would prove only that the gateway answers, not that the client
      // would use it.
      EXPECT_NE(config.find(base), std::string::npos) << config;
      EXPECT_EQ(send_through(base, left()), 200) << app.output();
      continue;
    }
    // The window was opened by the press before this entry. The driver does not wait for these
    // checks; it goes on to ask for "stop-capture", which may already be listed when the loop
    // comes round again.
    if (entry->contains("dashboard")) {
      // Lives outside the lambda because the window found by the wait is needed again for the
      // picture below.
      std::vector<std::string> dashboards;
      dashboard_seen = testing::wait_until(
          [&] {
            dashboards = testing::visible_windows(display_.name(), kDashboardTitle);
            return !dashboards.empty();
          },
          left());
      // Has to stop the test here, since dashboards[0] is read further down and the list is empty
      // when the wait ran out.
      ASSERT_TRUE(dashboard_seen);
      auto viewer = testing::wait_for_file(
          root_ / "traces" / "native-viewer-smoke.json",
          [](const std::string &text) { return base::try_parse_json(text).has_value(); }, left());
      EXPECT_TRUE(viewer) << "the dashboard's page loaded";
      // Its web process paints a moment after the page loaded: the window is looked at
      // until it shows more than one flat colour; then the whole screen.
      const fs::path shot = shots_ / "25-dashboard-window-only.png";
      // The picture is taken again on each look until it has more than 16 distinct colours. A
      // window still blank has 1, and 16 is not yet enough, so a few shades of a frame do not pass
      // for a page.
      EXPECT_TRUE(testing::wait_until(
          [&] {
            // A capture that fails counts as not painted yet and is tried again until the time is
            // up.
            if (!testing::run_x_tool(display_.name(), {"import", "-window", dashboards[0], shot.string()}).ok())
              return false;
            // The format %k prints the number of distinct colours in the image as plain text.
            auto colours = testing::run_x_tool(display_.name(), {"convert", shot.string(), "-format", "%k", "info:"});
            return colours && std::atoi(colours->c_str()) > 16;
          },
          left()))
          << "the dashboard window shows its page";
      // Same number as the picture at the top of this pass but another name, so both are kept.
      shoot(step, "dashboard-window");
      continue;
    }
    // The main window in front again (the dashboard may cover it).
    ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowraise", main_window}).ok());
    // Keys go to whichever window has the focus, so the focus is set and awaited in the same
    // command before the key is sent.
    if (entry->contains("key")) {
      ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowfocus", "--sync", main_window, "key",
                                                        (*entry)["key"].get<std::string>()})
                      .ok());
      continue;
    }
    // Measured anew for every press, with the inner size the page reported in that same entry, so
    // a window that moved or changed size does not shift the click.
    auto origin = page_origin(main_window, (*entry)["innerWidth"], (*entry)["innerHeight"]);
    ASSERT_TRUE(origin);
    // Page coordinates are added as they are, which holds while one CSS pixel is one screen pixel.
    // With the page at 120, 40 and an entry at 24, 200 the pointer goes to 144, 240.
    const int x = origin->first + (*entry)["x"].get<int>(), y = origin->second + (*entry)["y"].get<int>();
    // The pointer must have arrived before the button goes down, which --sync sees to. The driver
    // accepts only trusted clicks, so an event made by script would not do.
    ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "mousemove", "--sync", std::to_string(x),
                                                      std::to_string(y), "click", "1"})
                    .ok());
    // The last press: the page reports once tracing is off.
    if (name == "stop-capture") break;
    // The click just made puts the cursor into the field, so typing comes second. The pause of 20
    // ms between keys gives the page time to take each one; the driver goes on only when the
    // field's value equals the whole text.
    if (entry->contains("type")) {
      ASSERT_TRUE(testing::run_x_tool(display_.name(), {"xdotool", "windowfocus", "--sync", main_window, "type",
                                                        "--delay", "20", (*entry)["type"].get<std::string>()})
                      .ok());
    }
  }

  // After its last press the driver tells no further step, only this report, once the page shows
  // tracing as off.
  auto out = report(left());
  ASSERT_TRUE(out) << app.output();
  EXPECT_FALSE(out->contains("error")) << out->dump(2);
  // Local storage holds strings, so this is the text "true" and not a JSON boolean.
  EXPECT_EQ((*out)["tourSeen"], "true");
  // A readout of 0 before the request shows that the count below comes from this request alone.
  EXPECT_EQ((*out)["readoutBefore"], "0");
  EXPECT_EQ((*out)["readout"], "1,234");
  EXPECT_EQ((*out)["tracingAfter"], false);
  EXPECT_TRUE(dashboard_seen);
  // One request reached the upstream, with the service's own key, not the client's.
  std::size_t answered = 0;
  // Requests for the model list reach the same upstream, so only targets ending in "/responses"
  // are counted.
  for (const auto &request : upstream.requests())
    if (request.target.ends_with("/responses")) {
      ++answered;
      EXPECT_EQ(request.header("authorization"), "Bearer sk-loopback-test");
    }
  EXPECT_EQ(answered, 1u);
  // Read while the application is still running, so it is the switch in the page that gave the
  // file back, not the shutdown.
  const std::string after_tracing = read_file(root_ / "codex" / "config.toml");
  // Empty text would mean that the file was never read at "capture" or held nothing, and the
  // comparison below would then say little.
  EXPECT_FALSE(before_tracing.empty());
  // The measure is the file as it stood just before tracing, not the text written at the start,
  // since choosing the service may have changed it in between.
  EXPECT_EQ(after_tracing, before_tracing) << "tracing off puts ChatGPT's file back";
  // An empty address is found at position 0 of any text, so without this check the next one would
  // fail with a misleading message.
  EXPECT_FALSE(gateway.empty());
  EXPECT_EQ(after_tracing.find(gateway), std::string::npos) << after_tracing;
  // 99 sorts this picture after those of the numbered steps.
  shoot(99, "end");

  // The default action of SIGTERM ends a process without an exit status of its own, so 0 is
  // expected only if the application takes the signal as a request to quit.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

}  // namespace
}  // namespace tessary::shell
