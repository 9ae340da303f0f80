// Start-up as a person sees it: the real executable started on a private X server, timed
// from the moment it is started to the main window's first frame of the page, and to the
// first frame of the booted page (the rail and the Trace page in place of the skeleton).
//
// The page is the built front end served from a folder (as self-test runs allow) with
// one script added after the page's own, which notes the wall-clock time of those frames
// and hands them over through the self-test report. "Cold" starts each time with a home
// and data root never used before (the web engine creates its stores and caches);
// "Warm" starts the same root again, as every start after the first does.
//
// Reported per start, in milliseconds: `navigation` (start → the page's navigation
// began), `firstFrame` and `bootedFrame`; the benchmark's time is `bootedFrame`. Run it
// from a build without the sanitizers: next to it it expects `tessary` and
// `frontend/site` (or TESSARY_BINARY and TESSARY_FRONTEND_SITE).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "platform/file_io.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kTimingScript = R"JS(
(() => {
  "use strict";
  const ipc = window.__TESSARY_IPC__;
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const out = { navigation: Math.round(performance.timeOrigin) };
  const first = painted().then(() => { out.firstFrame = Date.now(); });
  const booted = new Promise((resolve) => {
    const look = () => {
      if (!document.querySelector(".shell .rail")) return false;
      observer.disconnect();
      resolve();
      return true;
    };
    const observer = new MutationObserver(look);
    observer.observe(document.documentElement, { subtree: true, childList: true });
    look();
  }).then(painted).then(() => { out.bootedFrame = Date.now(); });
  Promise.all([first, booted]).then(() => ipc.invoke("pilot_smoke_report", { report: out }));
})();
)JS";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path beside_bench(const char *variable, const fs::path &relative) {
  if (const char *given = std::getenv(variable); given != nullptr && *given != '\0') return given;
  return fs::read_symlink("/proc/self/exe").parent_path() / relative;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` in a process group of its own, its output discarded; descriptors without
// close-on-exec are passed on.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A private X server for the whole run.
struct Display {
  pid_t pid = -1;
  std::string name;

  Display() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    pid = spawn({"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                {"PATH=/usr/bin:/bin"});
    ::close(ends[1]);
    std::string number;
    pollfd waiting{ends[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&waiting, 1, 20000) > 0) {
      char buffer[16];
      const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (number.find('\n') != std::string::npos) name = ":" + number.substr(0, number.find('\n'));
  }
  ~Display() { end(pid); }
};

Display &display() {
  static Display one;
  return one;
}

// A home of its own with the page and the timing script; `root` is its data root.
struct Place {
  fs::path home, root, pages;

  Place() {
    char pattern[] = "/tmp/tessary-start-XXXXXX";
    home = ::mkdtemp(pattern);
    root = home / "root";
    pages = home / "pages";
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::copy(beside_bench("TESSARY_FRONTEND_SITE", "frontend/site"), pages, fs::copy_options::recursive);
    std::string index = tessary::platform::read_bytes_nofollow(pages / "index.html").value_or("");
    index.insert(index.rfind("</body>"), "<script src=\"start-timing.js\"></script>\n");
    (void)tessary::platform::write_private_file(pages / "index.html", index);
    (void)tessary::platform::write_private_file(pages / "start-timing.js", kTimingScript);
  }
  ~Place() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"DISPLAY=" + display().name,
                                    "HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_STATE_HOME=" + (home / "state").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                    "TESSARY_TEST_FRONTEND_DIR=" + pages.string(),
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "LANG=en_US.UTF-8",
                                    "PATH=/usr/bin:/bin"};
    return env;
  }

  // One start: the page's figures relative to the start, nothing when it did not report.
  std::optional<json> start() {
    std::error_code ignored;
    fs::remove(root / "native-smoke.json", ignored);
    const std::int64_t started = wall_ms();
    const pid_t pid = spawn(
        {beside_bench("TESSARY_BINARY", "tessary").string(), "--pilot-root", root.string(), "--smoke"}, environment());
    std::optional<json> report;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (pid > 0 && !report && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto text = tessary::platform::read_bytes_nofollow(root / "native-smoke.json");
      if (text.ok()) report = tessary::base::try_parse_json(*text);
    }
    end(pid);
    if (!report) return std::nullopt;
    json figures;
    for (const char *name : {"navigation", "firstFrame", "bootedFrame"}) {
      const json *at = report->contains(name) ? &(*report)[name] : nullptr;
      if (at == nullptr || !at->is_number()) return std::nullopt;
      figures[name] = at->get<std::int64_t>() - started;
    }
    return figures;
  }
};

void report_start(benchmark::State &state, const json &figures, std::map<std::string, double> &sums) {
  state.SetIterationTime(figures["bootedFrame"].get<double>() / 1000.0);
  for (const auto &[name, value] : figures.items()) sums[name] += value.get<double>();
}

void BM_ColdStart(benchmark::State &state) {
  if (display().name.empty()) return state.SkipWithError("Xvfb did not start");
  std::map<std::string, double> sums;
  for (auto _ : state) {
    Place place;
    auto figures = place.start();
    if (!figures) return state.SkipWithError("the page reported no frames");
    report_start(state, *figures, sums);
  }
  for (const auto &[name, sum] : sums) state.counters[name + "_ms"] = sum / static_cast<double>(state.iterations());
}

void BM_WarmStart(benchmark::State &state) {
  if (display().name.empty()) return state.SkipWithError("Xvfb did not start");
  Place place;
  if (!place.start()) return state.SkipWithError("the first start reported no frames");
  std::map<std::string, double> sums;
  for (auto _ : state) {
    auto figures = place.start();
    if (!figures) return state.SkipWithError("the page reported no frames");
    report_start(state, *figures, sums);
  }
  for (const auto &[name, sum] : sums) state.counters[name + "_ms"] = sum / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WarmStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
