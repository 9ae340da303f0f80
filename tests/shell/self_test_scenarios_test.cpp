// Every self-test scenario of the real executable, run as a person would run it: a fresh
// isolated root, "--smoke --smoke-exit" and the scenario's switch, on an X server of the
// test's own, with a loopback model service for the requests the scenario sends through
// the gateway. A scenario passes when it left a report with passed true and the process
// ended with 0 shortly after it. The update scenario runs an installed copy that trusts
// a key made for the test, against a loopback feed signed with it, through the install
// to the new version (another copy of this build), which leaves its marker in the root
// once it is up, and a run of that version which checks it. The reports (and, for
// a failed run, the output) are
// copied to "self-test-reports" in the build folder for a person to read.
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "core/update_methods.hpp"
#include "desktop_session.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/process_liveness.hpp"
#include "shell/exit_sequence.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/model_answers.hpp"
#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

#ifndef TESSARY_SOURCE_DIR
#define TESSARY_SOURCE_DIR TESSARY_DATA_DIR "/.."
#endif

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ScenarioCase {
  std::string name;
  std::string suite;  // the scenario the switches must choose
  // One start per entry, in order, on the same root; each adds these arguments.
  std::vector<std::vector<std::string>> runs;
  // The checks of the first run after which the harness takes its next step: the
  // loopback service lets its held answers go or, for the update feed, the release is
  // published and then the held rest of the archive is sent.
  std::vector<std::string> release_after;
  // Client programs found installed on the root (stand-in scripts).
  std::vector<std::string> installed = {};
  // Runs an installed copy of version 1.0.0 with a feed announcing 1.1.0.
  bool update_feed = false;
  // The run ends itself and is started again by the program (the application reset): the
  // report comes from the relaunched process, which the harness waits for as well.
  bool relaunches = false;
  // The first run ends with the update's install (so it runs without --smoke-exit): the
  // update helper starts the new version, whose marker the harness waits for before it
  // stops that version as a user would and starts the next run.
  bool installs = false;
};

// What all runs of one scenario may take together. It ends before CTest's limit for the
// test, so that a run that stops getting anywhere is reported with what it was doing.
constexpr auto kScenarioBudget = std::chrono::seconds(250);

constexpr const char *kReleaseNotes = "Loopback release 1.1.0: the update scenario's notes";

std::ostream &operator<<(std::ostream &out, const ScenarioCase &scenario) { return out << scenario.name; }

const std::vector<ScenarioCase> &scenarios() {
  static const std::vector<ScenarioCase> cases = {
      {"comprehensive", "comprehensive", {{}}, {}},
      {"setup_update",
       "setup-update",
       {{"--smoke-setup-update", "--smoke-linux-update"}, {"--smoke-setup-restart"}},
       {"automatic-updates-off", "download-progress"},
       {},
       true,
       false,
       true},
      {"reminders", "reminders", {{"--smoke-reminders"}}, {"exit-confirmation"}},
      {"tray", "tray", {{"--smoke-tray", "--smoke-theme"}}, {}},
      {"performance", "performance", {{"--smoke-performance", "--smoke-duration-ms", "3000"}}, {}},
      {"window_lifecycle", "window-lifecycle", {{"--smoke-window-lifecycle"}}, {}, {"codex"}},
      {"theme", "theme", {{"--smoke-theme"}}, {}},
      {"application_reset", "application-reset", {{"--smoke-application-reset"}}, {}, {}, false, true},
      {"renderer_restart",
       "renderer-restart",
       {{"--smoke-renderer-restart", "1", "--pilot-webview-persistent"},
        {"--smoke-renderer-restart", "2", "--pilot-webview-persistent"}},
       {}},
      // The Models page offers the service switch only for an installed ChatGPT.
      {"provider_switch", "provider-switch", {{"--smoke-provider-switch"}}, {}, {"codex"}},
      {"routing", "routing", {{"--smoke-routing"}}, {}},
      {"universal", "universal", {{"--smoke-universal"}}, {}},
  };
  return cases;
}

json response_object(const std::string &text) {
  return {{"id", "resp_smoke"},
          {"object", "response"},
          {"status", "completed"},
          {"model", "pilot-model"},
          {"output",
           json::array({{{"type", "message"},
                         {"id", "msg_smoke"},
                         {"role", "assistant"},
                         {"status", "completed"},
                         {"content",
                          json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}}})},
          {"usage", {{"input_tokens", 12}, {"output_tokens", 3}, {"total_tokens", 15}}}};
}

// A Responses service that says where it was asked ("served <path>"), streamed when
// asked to; a request for the held input waits until the test lets it go.
void answer_model_request(testing::FakeStream &stream, const testing::HeldAnswers &held) {
  const std::string body = testing::read_whole_body(stream);
  const std::string target = stream.request().target;
  if (target.find("/models") != std::string::npos) {
    testing::answer_json(stream, {{"object", "list"}, {"data", json::array({{{"id", "pilot-model"}}})}});
    return;
  }
  auto reply = [target, streamed = body.find("\"stream\":true") != std::string::npos](testing::FakeStream &out) {
    const json response = response_object("served " + target);
    if (!streamed) {
      testing::answer_json(out, response);
      return;
    }
    json created = response;
    created["status"] = "in_progress";
    created["output"] = json::array();
    testing::answer_events(
        out,
        testing::named_event("response.created", {{"response", created}}) +
            testing::named_event(
                "response.output_text.delta",
                {{"item_id", "msg_smoke"}, {"output_index", 0}, {"content_index", 0}, {"delta", "served " + target}}) +
            testing::named_event("response.completed", {{"response", response}}));
  };
  if (body.find("isolated native held smoke") != std::string::npos) {
    held.handler(reply)(stream);
    return;
  }
  reply(stream);
}

// The runs of this build serving `root`, found by their arguments (other tests run the
// same program); the reset worker is not one of them.
std::vector<long> runs_serving(const fs::path &root) {
  std::vector<long> found;
  auto running = platform::processes_running(fs::canonical(TESSARY_BINARY_PATH));
  if (!running.ok()) return found;
  for (long pid : *running) {
    const std::string line = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find('\0', at), line.size());
      arguments.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    const auto option = std::find(arguments.begin(), arguments.end(), "--pilot-root");
    const bool worker = std::find(arguments.begin(), arguments.end(), "--application-reset-worker") != arguments.end();
    if (!worker && option != arguments.end() && option + 1 != arguments.end() && *(option + 1) == root.string())
      found.push_back(pid);
  }
  return found;
}

fs::path report_folder() { return fs::path(TESSARY_BINARY_PATH).parent_path() / "self-test-reports"; }

class SelfTestScenario : public testing::TempHome, public ::testing::WithParamInterface<ScenarioCase> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    root_ = dir("root");
    fs::remove_all(root_);
    runtime_ = dir("runtime");
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(report_folder());
  }

  std::map<std::string, std::string> environment() const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    environment.erase("WAYLAND_DISPLAY");
    environment.erase("TESSARY_TEST_FRONTEND_DIR");
    environment["GDK_BACKEND"] = "x11";
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    // The scenarios look for the interface's own (Chinese) texts.
    environment["TSY_SYSTEM_LANGUAGE_TEST"] = "zh_CN.UTF-8";
    return environment;
  }

  // Runs a script of the checkout; false (with a failure recorded) when it did not end well.
  bool run_script(const std::string &script, const std::vector<std::string> &args) {
    platform::ChildSpec spec;
    spec.argv = {"/bin/bash", std::string(TESSARY_SOURCE_DIR) + "/scripts/" + script};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto variables = environment();
    variables["ASAN_OPTIONS"] = "detect_leaks=0";
    spec.environment = variables;
    spec.timeout = std::chrono::minutes(3);
    auto ran = platform::run_child(spec);
    EXPECT_TRUE(ran.ok()) << script << ": " << (ran.ok() ? "" : ran.error());
    EXPECT_TRUE(ran.ok() && ran->exit_code == 0) << script << ": " << (ran.ok() ? ran->standard_error : "");
    return ran.ok() && ran->exit_code == 0;
  }

  // Installs version 1.0.0 of this build, trusting `key`, the way a user installs it, and
  // packages a version 1.1.0 signed with `key` for `feed` into "release"; answers the
  // installed program. The release is published only when the scenario is ready for it.
  std::optional<fs::path> install_and_package(const testing::ReleaseKey &key, const testing::FeedServer &feed) {
    const fs::path stamped = dir("builds") / "tessary";
    testing::stamp_release_build(TESSARY_BINARY_PATH, stamped, "1.0.0", key.trusted_keys());
    if (HasFatalFailure() || !run_script("install.sh", {stamped.string()})) return std::nullopt;
    fs::remove(stamped);  // the installed copy is the one that runs
    const fs::path next = dir("next") / "tessary";
    testing::stamp_release_build(TESSARY_BINARY_PATH, next, "1.1.0", key.trusted_keys());
    testing::write_file(dir("keys") / "release.pem", key.private_pem());
    if (!run_script("package.sh",
                    {"--program", next.string(), "--key", (dir("keys") / "release.pem").string(), "--key-id", key.id(),
                     "--url-base", feed.base(), "--out", dir("release").string(), "--notes", kReleaseNotes}))
      return std::nullopt;
    return home() / ".local/share/tessary-install/current/bin/tessary";
  }

  // The version the update helper started: up, with its marker in the root and the
  // install's outcome confirmed; then stopped as a user stops it.
  void expect_installed_version_came_up(std::chrono::milliseconds limit) {
    auto text = testing::wait_for_file(
        root_ / kUpdateRestartedMarker,
        [](const std::string &content) { return base::try_parse_json(content).has_value(); }, limit);
    ASSERT_TRUE(text) << "the new version left no marker";
    const json marker = *base::try_parse_json(*text);
    const fs::path installed = home() / ".local/share/tessary-install/versions/1.1.0/bin/tessary";
    EXPECT_EQ(base::json_member_or_null(marker, "version"), "1.1.0") << *text;
    EXPECT_EQ(base::json_member_or_null(marker, "binary"), fs::canonical(installed).string()) << *text;
    const json &pid = base::json_member_or_null(marker, "pid");
    ASSERT_TRUE(pid.is_number_integer()) << *text;
    const long new_version = pid.get<long>();
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(new_version) + "/exe", ignored), fs::canonical(installed));
    auto result = testing::wait_for_file(
        root_ / core::kInstallResultFile,
        [](const std::string &content) { return base::try_parse_json(content).has_value(); }, limit);
    ASSERT_TRUE(result) << "the update helper wrote no result";
    const json outcome = *base::try_parse_json(*result);
    EXPECT_EQ(base::json_member_or_null(outcome, "status"), "completed") << *result;
    EXPECT_EQ(base::json_member_or_null(outcome, "startupPid"), new_version) << *result;
    ::kill(static_cast<pid_t>(new_version), SIGTERM);
    EXPECT_TRUE(platform::wait_for_process_exit(new_version, std::chrono::seconds(30)));
  }

  testing::XvfbDisplay display_;
  fs::path root_, runtime_;
};

TEST_P(SelfTestScenario, EndsWithAPassedReportAndExitsZero) {
  const ScenarioCase &scenario = GetParam();
  if (!scenario.installed.empty()) testing::prepare_root_with_clients(root_, scenario.installed);
  testing::HeldAnswers held(std::chrono::seconds(90));
  testing::FakeHttpServer upstream([&held](testing::FakeStream &stream) { answer_model_request(stream, held); });
  testing::ReleaseKey key;
  testing::FeedServer feed;
  std::string program = TESSARY_BINARY_PATH;
  auto run_environment = environment();
  std::string archive;
  if (scenario.update_feed) {
    auto installed = install_and_package(key, feed);
    ASSERT_TRUE(installed) << "no installed copy to update";
    program = installed->string();
    run_environment["TESSARY_UPDATE_SERVER_URL"] = feed.base();
    archive = testing::read_file(dir("release") / "Tessary-linux-x64.tar.zst");
    ASSERT_FALSE(archive.empty()) << "package.sh wrote no archive";
  }
  // The harness's steps, in the order of `release_after`.
  auto next_step = [&](std::size_t step) {
    if (!scenario.update_feed) {
      held.release();
    } else if (step == 0) {
      // Half the archive goes out, the rest only once the page has shown the progress.
      feed.hold_archive_after(archive.size() / 2);
      feed.set_archive(archive);
      feed.set_release(testing::read_file(dir("release") / "release.json"));
    } else {
      feed.release_archive();
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + kScenarioBudget;
  auto left = [&deadline] {
    return std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::seconds(1));
  };
  // WebKit's helpers that outlive their run come to this process, ended or not, so that
  // the check below can see whether one did.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (std::size_t run = 0; run < scenario.runs.size(); ++run) {
    const std::string label = scenario.name + (scenario.runs.size() > 1 ? "-" + std::to_string(run + 1) : "");
    const fs::path report_file = root_ / "native-smoke.json";
    fs::remove(report_file);
    const bool installs = scenario.installs && run == 0;
    std::vector<std::string> arguments = {program,   "--pilot-root",     root_.string(),
                                          "--smoke", "--smoke-upstream", upstream.url()};
    if (!installs) arguments.push_back("--smoke-exit");
    arguments.insert(arguments.end(), scenario.runs[run].begin(), scenario.runs[run].end());
    const auto started = std::chrono::steady_clock::now();
    testing::DesktopProcess process(arguments, run_environment);
    ASSERT_TRUE(process.started().ok()) << process.started().error();

    for (std::size_t step = 0; run == 0 && step < scenario.release_after.size(); ++step) {
      const std::string &after = scenario.release_after[step];
      const bool reached = testing::wait_for_file(
                               root_ / "native-smoke-progress.json",
                               [&](const std::string &content) {
                                 // A scenario that failed earlier reports without getting there.
                                 if (fs::exists(report_file)) return true;
                                 auto value = base::try_parse_json(content);
                                 return value && value->contains("checks") &&
                                        (*value)["checks"].dump().find("\"" + after + "\"") != std::string::npos;
                               },
                               left())
                               .has_value();
      next_step(step);
      EXPECT_TRUE(reached) << label << ": the scenario never reached " << after;
    }
    // The reset worker waits for the first process to be gone, and a child that ended is
    // gone only once its parent collected it, as a desktop's launcher does at once.
    std::optional<int> exit_code;
    if (scenario.relaunches || installs) exit_code = process.wait_exit(left());
    auto text = testing::wait_for_file(
        report_file, [](const std::string &content) { return base::try_parse_json(content).has_value(); }, left());
    // A run without a report is described while it still runs: the check it was at and
    // what each of its threads was doing.
    std::string stalled;
    if (!text && process.running())
      stalled = "progress: " + testing::read_file(root_ / "native-smoke-progress.json") + "\nthreads:\n" +
                testing::process_threads(process.pid());
    if (!scenario.relaunches && !installs) exit_code = process.wait_exit(left());
    if (scenario.relaunches) {
      // The relaunched run ends after its report as the first one did; it is not left behind.
      for (long pid : runs_serving(root_)) {
        const bool ended = platform::wait_for_process_exit(pid, left());
        EXPECT_TRUE(ended) << label << ": the relaunched run did not end after its report";
        if (!ended) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ scenario ] " << label << " " << elapsed << " ms\n";

    std::error_code ignored;
    fs::copy_file(report_file, report_folder() / (label + ".json"), fs::copy_options::overwrite_existing, ignored);
    fs::copy_file(root_ / "native-smoke-progress.json", report_folder() / (label + "-progress.json"),
                  fs::copy_options::overwrite_existing, ignored);
    const auto report = text ? base::try_parse_json(*text) : std::nullopt;
    const bool passed = report && (*report)["passed"] == true;
    if (!passed) testing::write_file(report_folder() / (label + ".log"), process.output());
    ASSERT_TRUE(report) << label << ": no report\n" << stalled << "\noutput:\n" << process.output();
    EXPECT_TRUE(passed) << label << ": " << report->dump(2).substr(0, 4000);
    EXPECT_EQ((*report)["suite"], scenario.suite) << "the switches chose another scenario";
    EXPECT_EQ(exit_code, std::optional<int>(0)) << label << ": --smoke-exit did not end the run\n"
                                                << process.output().substr(0, 4000);
    if (!passed || exit_code != std::optional<int>(0)) return;
    if (installs) {
      expect_installed_version_came_up(left());
      if (HasFatalFailure()) return;
    }
    if (!scenario.relaunches) {
      // The process that writes the pages' storage ended before the run did, so that a run
      // started at once (the next stage here) reads all that this one stored.
      auto helpers = platform::child_processes("WebKitNetwork");
      ASSERT_TRUE(helpers.ok()) << helpers.error();
      EXPECT_TRUE(helpers->empty()) << label << ": the web storage process outlived the run";
    }
    if (scenario.relaunches) {
      EXPECT_EQ(base::json_member_or_null(*report, "stage"), "relaunched") << "the report is not the relaunched run's";
    }
    if (scenario.update_feed && run == 0) {
      // What the page showed is what the feed announced; the download landed whole, since the
      // version it held came up, and the update that installed it removed it.
      const json &found = base::json_member_or_null(*report, "found");
      EXPECT_EQ(base::json_member_or_null(*report, "stage"), "downloaded");
      EXPECT_EQ(base::json_member_or_null(found, "version"), "1.1.0") << report->dump(2);
      EXPECT_EQ(base::json_member_or_null(found, "notes"), kReleaseNotes) << report->dump(2);
      const json &partial = base::json_member_or_null(found, "partialPercent");
      EXPECT_TRUE(partial.is_number() && partial > 0 && partial < 100) << report->dump(2);
      EXPECT_FALSE(fs::exists(root_ / "updates" / "Tessary-1.1.0.tar.zst")) << "the installed archive stayed";
      EXPECT_EQ(feed.archive_requests(), 1u);
    }
    if (scenario.installs && run == 1) {
      EXPECT_EQ(base::json_member_or_null(*report, "stage"), "restarted") << report->dump(2);
      EXPECT_EQ(base::json_member_or_null(base::json_member_or_null(*report, "restarted"), "version"), "1.1.0");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SelfTestScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<ScenarioCase> &info) { return info.param.name; });

}  // namespace
}  // namespace tessary::shell
