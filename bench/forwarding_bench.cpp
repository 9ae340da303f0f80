// Latency and throughput the gateway adds to a model request: the same requests sent
// straight to a fast local mock upstream and through the gateway's forwarding
// pipeline, with 2 KB and 86 KB Responses bodies, passed through (same dialect) or
// translated to Chat Completions and back, one client or 64 at once, tracing on or off.
//
// Every connection is opened and warmed up before the timed part; then each sends its
// requests one after the other on keep-alive. Reported: p50/p99 latency (µs),
// requests per second, process CPU time per request (µs, clients and mock included),
// and for gateway runs the direct figures of the same shape measured just before,
// the p50 the gateway adds, and the gateway's own CPU per request (the process's
// CPU less the client and mock threads').
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <sched.h>

#include "base/json_text.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/routing_snapshot.hpp"
#include "gateway_load.hpp"
#include "in_process_gateway.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/index/trace_index.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;
using namespace tessary::bench;

// Args: through the gateway (0/1), body KB (2/86), translated (0/1), clients, tracing (0/1).
// A translated case's direct run sends to the Chat Completions path, as the gateway
// does. Every gateway run is preceded by a direct run of the same shape on the same
// mock upstream, so "added_p50_us" pairs figures taken at the same load.
void BM_Forwarding(benchmark::State &state) {
  for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  const bool via_gateway = state.range(0) != 0;
  const std::string body = request_body(static_cast<std::size_t>(state.range(1)) * 1024);
  const bool translated = state.range(2) != 0;
  const int clients = static_cast<int>(state.range(3));
  const bool tracing = state.range(4) != 0;
  const int per_client = clients == 1 ? kRequestsOneClient : kRequestsPerClient;
  MockUpstream upstream(kUpstreamThreads);
  std::unique_ptr<InProcessGateway> gateway;
  if (via_gateway)
    gateway =
        std::make_unique<InProcessGateway>(upstream.url(), translated ? "chat-completions" : "responses", tracing);
  const std::string upstream_target = translated ? "/v1/chat/completions" : "/v1/responses";
  for (auto _ : state) {
    RunResult direct = drive(upstream.port(), upstream_target, body, clients, per_client, upstream);
    RunResult run = via_gateway ? drive(gateway->port(), "/v1/responses", body, clients, per_client, upstream) : direct;
    if (direct.failed || run.failed || run.latencies.empty() || direct.latencies.empty()) {
      state.SkipWithError("a request failed");
      return;
    }
    const double n = static_cast<double>(run.latencies.size());
    state.SetIterationTime(run.seconds);
    state.counters["p50_us"] = percentile(run.latencies, 50);
    state.counters["p99_us"] = percentile(run.latencies, 99);
    state.counters["req_per_s"] = n / run.seconds;
    state.counters["cpu_us_per_req"] = run.process_cpu * 1e6 / n;
    state.counters["body_bytes"] = static_cast<double>(body.size());
    if (via_gateway) {
      state.counters["direct_p50_us"] = percentile(direct.latencies, 50);
      state.counters["added_p50_us"] = percentile(run.latencies, 50) - percentile(direct.latencies, 50);
      state.counters["direct_req_per_s"] = direct.latencies.size() / direct.seconds;
      // The process's CPU time less the clients' and the mock upstream's threads.
      state.counters["gw_cpu_us_per_req"] = (run.process_cpu - run.harness_cpu) * 1e6 / n;
    }
  }
}

void forwarding_args(benchmark::internal::Benchmark *b) {
  for (int kb : {2, 86})
    for (int clients : {1, 64})
      for (int translated : {0, 1}) {
        b->Args({0, kb, translated, clients, 0});
        for (int tracing : {0, 1}) b->Args({1, kb, translated, clients, tracing});
      }
}

BENCHMARK(BM_Forwarding)
    ->Apply(forwarding_args)
    ->ArgNames({"gateway", "kb", "translated", "clients", "tracing"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The application as users run it: `tessary --rpc` with a connection to the mock
// upstream selected for Codex and tracing turned on by `toggleTracing`. Two of them run
// side by side, one with its default storage settings (records on) and one with
// usage-only records, and are measured in pairs, so that the comparison of the two does
// not depend on how fast the machine happens to be at the time. Requests go to the
// gateways with or without a session header while the traces grow; at each size of
// history the added p50/p99 (one client), req/s with 64 clients, the runner's CPU per
// request (from /proc), its resident memory and open descriptors and how long the
// dashboard's state answer (a page of sessions) takes are reported for each, with the
// records the records-on runner reported written and how long its writer took to catch
// up.

// The median time (ms) of the dashboard's state answer with its paged session list, as
// the dashboard polls it; a negative value when it could not be read.
double dashboard_state_ms(std::uint16_t port) {
  std::vector<double> times;
  for (int i = 0; i < 11; ++i) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    stream.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    http::request<http::empty_body> request{http::verb::get, "/api/state?sessionLimit=50", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!ec) http::write(stream, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    if (!ec) http::read(stream, buffer, answer, ec);
    if (ec || answer.result_int() != 200) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One runner of the traced-gateway benchmark: its own root and home, its gateway's and
// dashboard's ports, the records it has been sent and the figures of the rounds at the
// current size of history.
struct TracedSide {
  std::string name;  // "on" or "off": the prefix of its counters
  bool usage_only = false;
  std::unique_ptr<Runner> runner;
  std::uint16_t port = 0;
  std::uint16_t dashboard_port = 0;
  std::uint64_t sent = 0;
  std::vector<double> added_p50, added_p99, req_per_s, cpu_per_req;
  ProcessFigures after{};
};

// Starts `side` in `dir` with the mock upstream selected for Codex and tracing on; an
// error message when it could not.
std::string start_traced_side(TracedSide &side, const fs::path &dir, const std::string &upstream_url, bool translated) {
  const fs::path root = dir / "root";
  const fs::path home = dir / "home";
  fs::create_directories(root);
  fs::create_directories(home);
  {
    Runner setup(root, home);
    if (!wire_codex_to(setup, upstream_url, translated ? "chat-completions" : "responses"))
      return "the runner could not be set up (is tessary built beside this benchmark?)";
  }
  // TESSARY_BENCH_DETAIL_GB sets the trace's detail budget (1 GiB unless set), so that a
  // shorter run reaches it.
  const char *detail_gb = std::getenv("TESSARY_BENCH_DETAIL_GB");
  if (side.usage_only || detail_gb != nullptr) {
    std::ifstream in(root / "settings.json");
    json settings = json::parse(in, nullptr, false);
    if (side.usage_only) settings["traceUsageOnly"] = true;
    if (detail_gb != nullptr) settings["traceWarningGB"] = std::strtod(detail_gb, nullptr);
    std::ofstream(root / "settings.json") << settings.dump(2);
  }
  side.runner = std::make_unique<Runner>(root, home);
  json on = side.runner->call("toggleTracing", json::array({true}));
  if (!on.is_object() || !on["localBaseUrl"].is_string()) return "toggleTracing failed";
  const std::string local = on["localBaseUrl"];
  side.port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  const json dashboard = side.runner->call("getDashboardUrl");
  const std::string dashboard_url = dashboard.is_string() ? dashboard.get<std::string>() : "";
  side.dashboard_port = static_cast<std::uint16_t>(
      dashboard_url.empty() ? 0 : std::stoi(dashboard_url.substr(dashboard_url.rfind(':') + 1)));
  return {};
}

// One measurement of a side against the round's direct run: 500 requests from one
// client, then 50 from each of 64 (or, with `c64_for`, as many as they send in that
// time); false when a request failed. The CPU per request is
// the whole process's, every thread, from a settled process until it has settled again
// (the records-on writer caught up): a writer that fell behind is charged for its work.
// For the records-on side, `behind` is how far the writer was behind the answers when the
// clients were done, and `catch_up` how long it then took to write the rest.
bool measure_side(TracedSide &side, const RunResult &direct, const std::string &body, MockUpstream &upstream,
                  bool session_header, std::optional<std::chrono::seconds> c64_for, double &behind, double &catch_up) {
  RunResult one = drive(side.port, "/v1/responses", body, 1, 500, upstream, session_header);
  side.sent += 500 + kWarmUpRequests;
  if (!side.usage_only) writer_settled(*side.runner, side.sent);
  process_settled(side.runner->pid());
  const ProcessFigures before = process_figures(side.runner->pid());
  RunResult many = drive(side.port, "/v1/responses", body, 64, 50, upstream, session_header, c64_for);
  side.sent += many.latencies.size() + 64 * kWarmUpRequests;
  if (!side.usage_only) {
    const auto waited = std::chrono::steady_clock::now();
    behind = static_cast<double>(side.sent - std::min(side.sent, traced_records(*side.runner)));
    writer_settled(*side.runner, side.sent);
    catch_up = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - waited).count();
  }
  process_settled(side.runner->pid());
  side.after = process_figures(side.runner->pid());
  if (one.failed || many.failed) return false;
  side.added_p50.push_back(percentile(one.latencies, 50) - percentile(direct.latencies, 50));
  side.added_p99.push_back(percentile(one.latencies, 99) - percentile(direct.latencies, 99));
  side.req_per_s.push_back(many.latencies.size() / many.seconds);
  side.cpu_per_req.push_back((side.after.cpu_seconds - before.cpu_seconds) * 1e6 / many.latencies.size());
  return true;
}

// Args: translated (0/1), session header (0/1). Each case runs a records-on and a
// usage-only runner against the same mock upstream. The largest history is
// TESSARY_BENCH_HISTORY records (100,000 unless set); figures are taken at 1,000, 10,000
// and the largest, each the median of TESSARY_BENCH_REPEATS rounds (3 unless set). A
// round measures the direct baseline, then both runners back to back, each going first
// in every other round; "req_ratio" (records-on req/s over usage-only's) and
// "p50_diff_us" (records-on added p50 less usage-only's) are the medians of the rounds'
// pairs, and the records-on writer's records behind and catch-up time the medians of
// the rounds' too. Every case runs at each size, with and without the session header
// (without it every request is a session of its own). With TESSARY_BENCH_SECONDS set,
// each measurement with 64 clients runs for that many seconds instead of 50 requests a
// client. "writer_cpu_us_per_record" is the records-on runner's CPU per request less
// the usage-only one's (median of the rounds' pairs): what a full record costs beyond
// its usage, counted until the writer settled. "on_lost" counts the answered
// exchanges missing from the records-on trace once its writer settled; any at all puts
// "LOST" in the row's label.
void BM_TracedGateway(benchmark::State &state) {
  for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  const bool translated = state.range(0) != 0;
  const bool session_header = state.range(1) != 0;
  std::uint64_t largest = 100000;
  if (const char *set = std::getenv("TESSARY_BENCH_HISTORY")) largest = std::strtoull(set, nullptr, 10);
  int repeats = 3;
  if (const char *set = std::getenv("TESSARY_BENCH_REPEATS")) repeats = std::max(1, std::atoi(set));
  std::optional<std::chrono::seconds> c64_for;
  if (const char *set = std::getenv("TESSARY_BENCH_SECONDS"); set != nullptr && std::atoi(set) > 0)
    c64_for = std::chrono::seconds(std::atoi(set));
  const std::string body = request_body(2 * 1024);
  MockUpstream upstream(kUpstreamThreads);
  char pattern[] = "/tmp/tessary-traced-bench-XXXXXX";
  // Removed after the runners below have exited.
  struct Scratch {
    fs::path path;
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch{::mkdtemp(pattern)};
  TracedSide on{.name = "on"};
  TracedSide off{.name = "off", .usage_only = true};
  for (TracedSide *side : {&on, &off}) {
    const std::string error = start_traced_side(*side, scratch.path / side->name, upstream.url(), translated);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const std::string upstream_target = translated ? "/v1/chat/completions" : "/v1/responses";

  std::string lost_label;
  for (auto _ : state) {
    for (std::uint64_t history : {std::uint64_t{1000}, std::uint64_t{10000}, largest}) {
      if (history > largest) continue;
      // Both traces grow to this size, a chunk of each in turn, so that both grow under
      // much the same conditions.
      while (on.sent < history || off.sent < history)
        for (TracedSide *side : {&on, &off}) {
          if (side->sent >= history) continue;
          const int per_client = static_cast<int>(std::min<std::uint64_t>(50, (history - side->sent + 63) / 64));
          RunResult fill = drive(side->port, "/v1/responses", body, 64, per_client, upstream, session_header);
          if (fill.failed) {
            state.SkipWithError("a request failed while the trace grew");
            return;
          }
          side->sent += static_cast<std::uint64_t>(64 * per_client) + 64 * kWarmUpRequests;
        }
      const std::string at = "h" + std::to_string(history / 1000) + "k_";
      // The figures are those of a trace of this size, not of the writer still catching up
      // on the burst that grew it: a user's history builds up over days.
      // One short measurement swings by up to a factor of two on a shared machine, and the
      // machine's speed drifts over minutes: each round measures both runners back to
      // back, and each figure is the median of a few rounds. Every measurement starts with
      // the records-on writer caught up, so its catching up takes no CPU from either.
      for (TracedSide *side : {&on, &off}) {
        side->added_p50.clear();
        side->added_p99.clear();
        side->req_per_s.clear();
        side->cpu_per_req.clear();
      }
      std::vector<double> req_ratio, p50_diff, behind, catch_up, writer_cpu;
      std::uint64_t written = writer_settled(*on.runner, on.sent);
      for (int round = 0; round < repeats; ++round) {
        RunResult direct = drive(upstream.port(), upstream_target, body, 1, 500, upstream);
        if (direct.failed) {
          state.SkipWithError("a request failed");
          return;
        }
        for (TracedSide *side : round % 2 == 0 ? std::array{&on, &off} : std::array{&off, &on}) {
          double side_behind = 0, side_catch_up = 0;
          if (!measure_side(*side, direct, body, upstream, session_header, c64_for, side_behind, side_catch_up)) {
            state.SkipWithError("a request failed");
            return;
          }
          if (side != &on) continue;
          behind.push_back(side_behind);
          catch_up.push_back(side_catch_up);
          written = traced_records(*on.runner);
        }
        req_ratio.push_back(on.req_per_s.back() / off.req_per_s.back());
        p50_diff.push_back(on.added_p50.back() - off.added_p50.back());
        writer_cpu.push_back(on.cpu_per_req.back() - off.cpu_per_req.back());
      }
      for (TracedSide *side : {&on, &off}) {
        const std::string prefix = at + side->name + "_";
        state.counters[prefix + "added_p50_us"] = median(side->added_p50);
        state.counters[prefix + "added_p99_us"] = median(side->added_p99);
        state.counters[prefix + "c64_req_per_s"] = median(side->req_per_s);
        state.counters[prefix + "gw_cpu_us_per_req"] = median(side->cpu_per_req);
        state.counters[prefix + "rss_mib"] = side->after.rss_mib;
        state.counters[prefix + "fds"] = static_cast<double>(side->after.descriptors);
        if (side->dashboard_port != 0) state.counters[prefix + "state_ms"] = dashboard_state_ms(side->dashboard_port);
      }
      state.counters[at + "req_ratio"] = median(req_ratio);
      state.counters[at + "p50_diff_us"] = median(p50_diff);
      state.counters[at + "writer_cpu_us_per_record"] = median(writer_cpu);
      state.counters[at + "on_records_behind"] = median(behind);
      state.counters[at + "on_catch_up_ms"] = median(catch_up);
      state.counters[at + "on_records"] = static_cast<double>(written);
      // Every answered exchange is a record: a shortfall is a lost record, never noise.
      const std::uint64_t lost = on.sent - std::min(on.sent, written);
      state.counters[at + "on_lost"] = static_cast<double>(lost);
      if (lost != 0) {
        lost_label += (lost_label.empty() ? "LOST " : ", ") + std::to_string(lost) + " of " + std::to_string(on.sent) +
                      " at " + std::to_string(history / 1000) + "k";
        state.SetLabel(lost_label);
      }
    }
    state.SetIterationTime(1);
  }
  for (TracedSide *side : {&on, &off}) side->runner->call("toggleTracing", json::array({false}));
}

BENCHMARK(BM_TracedGateway)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"translated", "session_header"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
