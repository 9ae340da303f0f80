// What a long trace history costs the application as users run it (`tessary --rpc`, the
// program built beside this benchmark): process start to tracing on, stopping tracing
// and quitting, on histories of 10,000 to 150,000 sessions and of 100,000 to 1,000,000
// usage-only records, beside an empty root; and what the detail budget costs once the
// trace has reached it.
//
// The histories are made as users make them: requests driven through the gateway to a
// fast local mock upstream, 64 clients at once, none naming a session (as scripts and SDK
// calls do), so that every request is a session of its own. Each is built once into
// TESSARY_BENCH_HISTORIES (./trace-histories unless set; it needs a few GB on the disk it
// is on) and kept for later runs; remove the folder to build them again.
//
// BM_HistoryStart/kind/size (kind 0: records on, `size` sessions; kind 1: usage-only,
// `size` records; size 0: an empty root): "start_ms" from spawning the process to the
// answer of `toggleTracing [true]`, "stop_ms" the answer of `toggleTracing [false]`,
// "quit_ms" from the end of input, with tracing on again, to the process's exit; each the
// median of TESSARY_BENCH_REPEATS rounds (3 unless set). The first round of each history
// is a cold one for the page cache only when the cache was dropped before the run.
//
// BM_DetailBudget: a records-on trace at the default 1 GiB detail budget (built until its
// sessions' files reach it) against a fresh records-on trace below any budget, in the
// same run: "below_req_per_s" and "at_budget_req_per_s" with 64 clients for
// TESSARY_BENCH_SECONDS (10 unless set) each, and their ratio, the window at the budget
// opening once the process has settled after tracing started
// ("at_budget_start_settle_ms" the wait); then 100,000 more
// sessions are driven into the trace at the budget, and "sessions_with_details_before"
// and "..._after" count the session logs on disk before and after, each with tracing
// stopped (which writes and commits what is left and applies the budget to it: a
// process idle for a moment may still be waiting for the disk, with records written and
// their cleanup still to come). "below_lost" counts the answered requests missing from
// the fresh trace.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "gateway_load.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary::bench;
using Clock = std::chrono::steady_clock;

constexpr double kDefaultBudgetGb = 1.0;
constexpr int kFillClients = 64;
constexpr int kFillPerClient = 50;

fs::path histories_dir() {
  const char *set = std::getenv("TESSARY_BENCH_HISTORIES");
  return fs::absolute(set != nullptr && *set != '\0' ? fs::path(set) : fs::path("trace-histories"));
}

int repeats() {
  const char *set = std::getenv("TESSARY_BENCH_REPEATS");
  return set != nullptr ? std::max(1, std::atoi(set)) : 3;
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

json read_json_file(const fs::path &path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

// The regular files of the trace root whose names are a session's log.
std::uint64_t session_logs(const fs::path &traces) {
  std::uint64_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(traces, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("session-") && name.ends_with(".jsonl")) ++count;
  }
  return count;
}

// Bytes of the files of sessions in the trace root (what the detail budget weighs).
std::uint64_t session_bytes(const fs::path &traces) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(traces, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("session-")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// A history: its data root and home, and what was driven into it.
struct History {
  fs::path dir;
  fs::path root() const { return dir / "root"; }
  fs::path home() const { return dir / "home"; }
  fs::path traces() const { return root() / "traces"; }
  fs::path marker() const { return dir / "built"; }
  bool built() const { return fs::exists(marker()); }
};

// Prepares an empty history in `dir` (removed first): a connection to `upstream_url`
// selected for Codex, usage-only records or records on, and the detail budget.
std::string prepare_history(const History &history, const std::string &upstream_url, bool usage_only) {
  std::error_code ec;
  fs::remove_all(history.dir, ec);
  fs::create_directories(history.root());
  fs::create_directories(history.home());
  {
    Runner setup(history.root(), history.home());
    if (!wire_codex_to(setup, upstream_url, "responses"))
      return "the runner could not be set up (is tessary built beside this benchmark?)";
  }
  json settings = read_json_file(history.root() / "settings.json");
  if (!settings.is_object()) return "settings.json of the new history is unreadable";
  settings["traceWarningGB"] = kDefaultBudgetGb;
  if (usage_only) settings["traceUsageOnly"] = true;
  std::ofstream(history.root() / "settings.json") << settings.dump(2);
  return {};
}

// Points the history's connection at this run's mock upstream (its port changes from run
// to run).
void point_at_upstream(const History &history, const std::string &upstream_url) {
  json settings = read_json_file(history.root() / "settings.json");
  if (!settings.is_object() || !settings["connections"].is_array()) return;
  for (auto &connection : settings["connections"]) connection["baseUrl"] = upstream_url + "/v1";
  std::ofstream(history.root() / "settings.json") << settings.dump(2);
}

// A runner of the history with tracing on, and its gateway's port; none when tracing did
// not start.
std::unique_ptr<Runner> start_tracing(const History &history, std::uint16_t &port) {
  auto runner = std::make_unique<Runner>(history.root(), history.home());
  json on = runner->call("toggleTracing", json::array({true}));
  if (!on.is_object() || !on["localBaseUrl"].is_string()) return nullptr;
  const std::string local = on["localBaseUrl"];
  port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  return runner;
}

// Drives `requests` requests (rounded up to whole rounds of the clients) that name no
// session through the gateway at `port`; false when one failed. `sent` counts them with
// the clients' warm-up requests.
bool drive_sessionless(std::uint16_t port, MockUpstream &upstream, std::uint64_t requests, std::uint64_t &sent,
                       const std::function<bool()> &enough = {}) {
  const std::string body = request_body(2 * 1024);
  for (std::uint64_t done = 0; done < requests;) {
    if (enough && enough()) return true;
    const int per_client =
        static_cast<int>(std::min<std::uint64_t>(kFillPerClient, (requests - done + kFillClients - 1) / kFillClients));
    RunResult run = drive(port, "/v1/responses", body, kFillClients, per_client, upstream, false);
    if (run.failed) return false;
    const std::uint64_t round = static_cast<std::uint64_t>(kFillClients) * (per_client + kWarmUpRequests);
    done += round;
    sent += round;
  }
  return true;
}

// Builds the history unless it was built before: `requests` requests, or (with
// `until_budget`) as many as it takes for the sessions' files to reach the budget and
// 10,000 more. An error message when it could not.
std::string build_history(const History &history, MockUpstream &upstream, bool usage_only, std::uint64_t requests,
                          bool until_budget = false) {
  if (history.built()) {
    point_at_upstream(history, upstream.url());
    return {};
  }
  if (std::string error = prepare_history(history, upstream.url(), usage_only); !error.empty()) return error;
  std::uint16_t port = 0;
  std::unique_ptr<Runner> runner = start_tracing(history, port);
  if (!runner) return "toggleTracing failed while building a history";
  std::uint64_t sent = 0;
  const auto budget = static_cast<std::uint64_t>(kDefaultBudgetGb * (1ull << 30));
  std::uint64_t checked_at = 0;
  auto reached = [&]() {
    // Listing the root is dear: every 32,000 requests.
    if (!until_budget || sent < checked_at + 32000) return false;
    checked_at = sent;
    return session_bytes(history.traces()) >= budget * 97 / 100;
  };
  const std::uint64_t most = until_budget ? 1'000'000 : requests;
  if (!drive_sessionless(port, upstream, most, sent, reached)) return "a request failed while building a history";
  if (until_budget && !drive_sessionless(port, upstream, 10000, sent)) return "a request failed at the budget";
  if (!usage_only) writer_settled(*runner, sent);
  runner->call("toggleTracing", json::array({false}));
  runner.reset();
  std::ofstream(history.marker()) << sent << "\n";
  return {};
}

void BM_HistoryStart(benchmark::State &state) {
  for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  const bool usage_only = state.range(0) != 0;
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(1));
  MockUpstream upstream(kUpstreamThreads);
  const History history{histories_dir() / ((usage_only ? "usage-" : "sessions-") + std::to_string(size))};
  if (std::string error = build_history(history, upstream, usage_only, size); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> start, stop, quit;
  for (auto _ : state) {
    for (int round = 0; round < repeats(); ++round) {
      const auto spawned = Clock::now();
      Runner runner(history.root(), history.home());
      json on = runner.call("toggleTracing", json::array({true}));
      if (!on.is_object() || !on.value("tracingEnabled", false)) {
        state.SkipWithError("toggleTracing [true] failed");
        return;
      }
      start.push_back(elapsed_ms(spawned));
      const auto stopping = Clock::now();
      if (runner.call("toggleTracing", json::array({false})).is_null()) {
        state.SkipWithError("toggleTracing [false] failed");
        return;
      }
      stop.push_back(elapsed_ms(stopping));
      runner.call("toggleTracing", json::array({true}));
      const auto quitting = Clock::now();
      runner.quit();
      quit.push_back(elapsed_ms(quitting));
    }
    state.SetIterationTime(1);
  }
  state.counters["start_ms"] = median(start);
  state.counters["stop_ms"] = median(stop);
  state.counters["quit_ms"] = median(quit);
  state.counters["start_ms_longest"] = *std::max_element(start.begin(), start.end());
  std::error_code ec;
  const std::uintmax_t index = fs::file_size(history.traces() / "index.json", ec);
  state.counters["index_MB"] = ec ? 0 : static_cast<double>(index) / 1e6;
  state.counters["session_logs"] = static_cast<double>(session_logs(history.traces()));
}

BENCHMARK(BM_HistoryStart)
    ->Args({0, 0})
    ->Args({0, 10000})
    ->Args({0, 50000})
    ->Args({0, 150000})
    ->Args({1, 100000})
    ->Args({1, 1000000})
    ->ArgNames({"usage_only", "size"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The session logs of the trace as the budget leaves them once the requests sent are
// written: tracing is stopped, which writes and commits what is left and applies the
// budget to it. (Its count of records cannot tell when the writer is done: at the
// budget every new session ends an old one.)
std::uint64_t settled_session_logs(Runner &runner, const History &history) {
  process_settled(runner.pid());
  runner.call("toggleTracing", json::array({false}));
  return session_logs(history.traces());
}

// Requests per second with 64 clients for the set time, once the runner's writer has
// caught up with them; `sent` counts the requests.
double timed_req_per_s(std::uint16_t port, MockUpstream &upstream, std::uint64_t &sent, bool &failed) {
  int seconds = 10;
  if (const char *set = std::getenv("TESSARY_BENCH_SECONDS"); set != nullptr && std::atoi(set) > 0)
    seconds = std::atoi(set);
  RunResult run = drive(port, "/v1/responses", request_body(2 * 1024), kFillClients, 0, upstream, false,
                        std::chrono::seconds(seconds));
  failed = run.failed;
  sent += run.latencies.size() + static_cast<std::uint64_t>(kFillClients) * kWarmUpRequests;
  return run.latencies.empty() ? 0 : static_cast<double>(run.latencies.size()) / run.seconds;
}

void BM_DetailBudget(benchmark::State &state) {
  for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  MockUpstream upstream(kUpstreamThreads);
  const History at_budget{histories_dir() / "at-budget"};
  if (std::string error = build_history(at_budget, upstream, false, 0, true); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const History below{histories_dir() / "below-budget"};
  if (std::string error = prepare_history(below, upstream.url(), false); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    bool failed = false;
    std::uint16_t below_port = 0;
    std::unique_ptr<Runner> fresh = start_tracing(below, below_port);
    if (!fresh) {
      state.SkipWithError("toggleTracing failed below the budget");
      return;
    }
    std::uint64_t below_sent = 0;
    const double below_rate = timed_req_per_s(below_port, upstream, below_sent, failed);
    const std::uint64_t below_written = writer_settled(*fresh, below_sent);
    fresh.reset();

    std::uint16_t port = 0;
    std::unique_ptr<Runner> runner = start_tracing(at_budget, port);
    if (!runner || failed) {
      state.SkipWithError("toggleTracing failed at the budget, or a request failed");
      return;
    }
    // Whatever start-up work the process still does once tracing has answered ends
    // before the window opens: below the budget, on an empty root, there is none, and
    // both windows measure records alone.
    const auto starting = Clock::now();
    process_settled(runner->pid());
    const double start_settle_ms = elapsed_ms(starting);
    std::uint64_t sent = 0;
    const double at_rate = timed_req_per_s(port, upstream, sent, failed);
    const std::uint64_t before = settled_session_logs(*runner, at_budget);
    json on = runner->call("toggleTracing", json::array({true}));
    if (!on.is_object() || !on["localBaseUrl"].is_string()) {
      state.SkipWithError("toggleTracing failed at the budget");
      return;
    }
    const std::string local = on["localBaseUrl"];
    port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
    process_settled(runner->pid());
    const auto driving = Clock::now();
    const std::uint64_t sent_before = sent;
    if (failed || !drive_sessionless(port, upstream, 100000, sent)) {
      state.SkipWithError("a request failed at the budget");
      return;
    }
    const double more_seconds = elapsed_ms(driving) / 1000;
    const std::uint64_t after = settled_session_logs(*runner, at_budget);
    runner.reset();

    state.counters["below_req_per_s"] = below_rate;
    state.counters["at_budget_req_per_s"] = at_rate;
    state.counters["req_ratio"] = below_rate > 0 ? at_rate / below_rate : 0;
    state.counters["below_lost"] = static_cast<double>(below_sent - std::min(below_sent, below_written));
    state.counters["sessions_with_details_before"] = static_cast<double>(before);
    state.counters["sessions_with_details_after"] = static_cast<double>(after);
    state.counters["at_budget_start_settle_ms"] = start_settle_ms;
    state.counters["more_sessions_req_per_s"] = static_cast<double>(sent - sent_before) / more_seconds;
    state.counters["detail_MB"] = static_cast<double>(session_bytes(at_budget.traces())) / 1e6;
    std::error_code ec;
    state.counters["index_MB"] = static_cast<double>(fs::file_size(at_budget.traces() / "index.json", ec)) / 1e6;
    state.SetIterationTime(1);
  }
  std::error_code ec;
  fs::remove_all(below.dir, ec);
}

BENCHMARK(BM_DetailBudget)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
