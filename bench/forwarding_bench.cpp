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
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/routing_snapshot.hpp"
#include "trace/trace_index.hpp"
#include "trace/trace_writer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

// Timed requests: one client sends kRequestsOneClient; each of many clients sends
// kRequestsPerClient, so the run lasts long enough that its start and end do not count.
constexpr int kRequestsOneClient = 2000;
constexpr int kRequestsPerClient = 100;
constexpr int kWarmUpRequests = 3;
constexpr int kClientThreads = 4;
constexpr unsigned kUpstreamThreads = 2;
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string responses_answer_text() {
  json answer = {{"id", "resp_bench"}, {"object", "response"}, {"status", "completed"}, {"model", "bench-model"},
                 {"output", json::array({{{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"status", "completed"},
                                          {"content", json::array({{{"type", "output_text"}, {"text", "fine"}, {"annotations", json::array()}}})}}})},
                 {"usage", {{"input_tokens", 30}, {"output_tokens", 2}, {"total_tokens", 32}}}};
  return base::wire_json(answer);
}

std::string chat_answer_text() {
  json answer = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "bench-model"},
                 {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "fine"}}},
                                           {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 2}, {"total_tokens", 32}}}};
  return base::wire_json(answer);
}

// A Responses request of about `bytes` bytes: a conversation of user and assistant turns.
std::string request_body(std::size_t bytes) {
  json input = json::array();
  std::size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    std::string text = "turn " + std::to_string(turn) + ": " + std::string(180, 'a' + turn % 26);
    size += text.size() + 80;
    input.push_back({{"role", turn % 2 ? "assistant" : "user"},
                     {"content", json::array({{{"type", turn % 2 ? "output_text" : "input_text"}, {"text", text}}})}});
  }
  return base::wire_json({{"model", "bench-model"}, {"input", input}, {"instructions", "be useful"}});
}

// Threads running one io_context each; their CPU clocks let the harness tell its own
// CPU time from the gateway's.
class IoThreads {
 public:
  explicit IoThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
  }
  ~IoThreads() { stop(); }
  void start() {
    for (auto &context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
  }
  void stop() {
    guards_.clear();
    for (auto &context : contexts_) context->stop();
    for (auto &t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }
  asio::io_context &context(std::size_t i) { return *contexts_[i % contexts_.size()]; }
  std::size_t size() const { return contexts_.size(); }
  double cpu_seconds() {
    double total = 0;
    for (auto &t : threads_) {
      clockid_t clock{};
      timespec now{};
      if (::pthread_getcpuclockid(t.native_handle(), &clock) == 0 && ::clock_gettime(clock, &now) == 0)
        total += now.tv_sec + now.tv_nsec / 1e9;
    }
    return total;
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// A keep-alive HTTP/1.1 server answering every request at once with a fixed body
// chosen by its path; asynchronous, on a few threads, so that 64 connections cost it
// little.
class MockUpstream {
 public:
  explicit MockUpstream(unsigned threads)
      : io_(threads), acceptor_(io_.context(0), {asio::ip::make_address("127.0.0.1"), 0}),
        responses_(responses_answer_text()), chat_(chat_answer_text()) {
    asio::co_spawn(io_.context(0), accept_loop(), asio::detached);
    io_.start();
  }
  // Pending connections end with their io_contexts.
  ~MockUpstream() { io_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  double cpu_seconds() { return io_.cpu_seconds(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (std::size_t n = 0;; ++n) {
      asio::ip::tcp::socket socket(io_.context(n));
      beast::error_code ec;
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    beast::flat_buffer buffer;
    buffer.reserve(kReadBuffer);  // reads as large as the requests, not 512 bytes each
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/json");
      answer.body() = request.target().ends_with("/chat/completions") ? chat_ : responses_;
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      co_await http::async_write(socket, answer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }
  IoThreads io_;
  asio::ip::tcp::acceptor acceptor_;
  const std::string responses_;
  const std::string chat_;
};

struct Gateway {
  Gateway(const std::string &upstream_url, bool translated, bool tracing) {
    char pattern[] = "/tmp/tessary-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    // As many I/O threads as the application picks on this machine.
    server = gateway::GatewayServer::bind(0, 0).value();
    auto services = std::make_shared<gateway::GatewayServices>();
    services->port = server->port();
    services->data_root = root / "data";
    services->log_root = root / "logs";
    services->codex_home = root / "codex";
    services->model_client = gateway::make_model_client();
    services->pass_through_client = gateway::make_pass_through_client();
    services->activity = std::make_shared<gateway::RequestActivity>();
    services->diagnostics = std::make_shared<gateway::UpstreamDiagnostics>();
    fs::create_directories(services->data_root);
    if (tracing) {
      fs::create_directories(root / "traces");
      services->trace_store = *trace::load_trace_index(root / "traces", 1ull << 40, false, services->data_root);
      std::lock_guard lock(services->trace_store->mutex);
      services->trace_store->store.write_lease.emplace(trace::acquire_trace_write_lease(root / "traces").value());
    }
    auto target = std::make_shared<gateway::RouteTarget>();
    target->provider.id = "bench";
    target->provider.base_url = upstream_url + "/v1";
    target->provider.bearer_token = "bench-key";
    target->provider.adapter = translated ? "chat-completions" : "responses";
    gateway::RoutingSnapshot snapshot;
    snapshot.codex = target;
    snapshot.tables = std::make_shared<gateway::RoutingTables>();
    snapshot.services = services;
    auto shared = std::make_shared<gateway::ForwardingShared>();
    gateway::GatewayStages stages;
    stages.dispatch_model = gateway::forwarding_stage(shared);
    stages.forward_pass_through = stages.dispatch_model;
    state = std::make_shared<gateway::GatewayState>(std::move(snapshot), std::move(stages));
    shared->stop_watch = [s = state.get()] { return s->stop_signal(); };
    server->serve(state);
  }
  ~Gateway() {
    server->shutdown(std::chrono::milliseconds(2000));
    server.reset();
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::unique_ptr<gateway::GatewayServer> server;
  std::shared_ptr<gateway::GatewayState> state;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

struct RunResult {
  std::vector<double> latencies;  // µs, sorted
  double seconds = 0;
  double process_cpu = 0;  // whole process
  double harness_cpu = 0;  // clients and mock upstream
  bool failed = false;
};

// One client: its connection, the request it repeats and its latencies.
struct Client {
  explicit Client(asio::io_context &io) : stream(io) { buffer.reserve(kReadBuffer); }
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::vector<double> latencies;
};

asio::awaitable<bool> exchange(Client &client, bool timed) {
  beast::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  co_await http::async_write(client.stream, client.request, asio::redirect_error(asio::use_awaitable, ec));
  http::response<http::string_body> answer;
  if (!ec) co_await http::async_read(client.stream, client.buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || answer.result_int() != 200) co_return false;
  if (timed)
    client.latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  co_return true;
}

// Connects and sends the warm-up requests: connection setup, thread start and the
// gateway's first upstream connections stay out of the timed part.
asio::awaitable<void> prepare(Client &client, std::uint16_t port, std::atomic<bool> &bad) {
  beast::error_code ec;
  co_await client.stream.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) client.stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return void(bad = true);
  for (int i = 0; i < kWarmUpRequests; ++i)
    if (!co_await exchange(client, false)) co_return void(bad = true);
}

asio::awaitable<void> timed(Client &client, int requests, std::atomic<bool> &bad) {
  client.latencies.reserve(requests);
  for (int i = 0; i < requests; ++i)
    if (!co_await exchange(client, true)) co_return void(bad = true);
}

// Drives `clients` keep-alive connections from a few threads, each connection
// sending `requests_per_client` requests one after the other. Timing starts once
// every connection is open and warmed up.
RunResult drive(std::uint16_t port, const std::string &target, const std::string &body, int clients,
                int requests_per_client, MockUpstream &upstream) {
  const int thread_count = std::min(clients, kClientThreads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::vector<std::unique_ptr<Client>>> owned(thread_count);
  for (int t = 0; t < thread_count; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int c = 0; c < clients; ++c) {
    auto client = std::make_unique<Client>(*contexts[c % thread_count]);
    auto &request = client->request;
    request = http::request<http::string_body>{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::content_type, "application/json");
    // One conversation per client, as a coding client keeps one session.
    request.set("session_id", "bench-" + std::to_string(c));
    request.body() = body;
    request.prepare_payload();
    owned[c % thread_count].push_back(std::move(client));
  }

  RunResult result;
  std::atomic<bool> bad{false};
  std::atomic<double> client_cpu{0};
  double upstream_cpu_start = 0;
  std::chrono::steady_clock::time_point start;
  std::barrier ready(thread_count, [&]() noexcept {
    upstream_cpu_start = upstream.cpu_seconds();
    result.process_cpu = process_cpu_seconds();
    start = std::chrono::steady_clock::now();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context &io = *contexts[t];
      for (auto &client : owned[t]) asio::co_spawn(io, prepare(*client, port, bad), asio::detached);
      io.run();
      ready.arrive_and_wait();
      const double cpu_start = thread_cpu_seconds();
      if (!bad) {
        io.restart();
        for (auto &client : owned[t]) asio::co_spawn(io, timed(*client, requests_per_client, bad), asio::detached);
        io.run();
      }
      double cpu = thread_cpu_seconds() - cpu_start;
      for (double seen = client_cpu.load(); !client_cpu.compare_exchange_weak(seen, seen + cpu);) {
      }
    });
  }
  for (auto &t : threads) t.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.process_cpu = process_cpu_seconds() - result.process_cpu;
  result.harness_cpu = client_cpu.load() + upstream.cpu_seconds() - upstream_cpu_start;
  result.failed = bad;
  for (auto &group : owned)
    for (auto &client : group) result.latencies.insert(result.latencies.end(), client->latencies.begin(), client->latencies.end());
  std::sort(result.latencies.begin(), result.latencies.end());
  return result;
}

double percentile(const std::vector<double> &sorted, int p) { return sorted[sorted.size() * p / 100]; }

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
  std::unique_ptr<Gateway> gateway;
  if (via_gateway) gateway = std::make_unique<Gateway>(upstream.url(), translated, tracing);
  const std::string upstream_target = translated ? "/v1/chat/completions" : "/v1/responses";
  for (auto _ : state) {
    RunResult direct = drive(upstream.port(), upstream_target, body, clients, per_client, upstream);
    RunResult run = via_gateway ? drive(gateway->server->port(), "/v1/responses", body, clients, per_client, upstream)
                                : direct;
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

}  // namespace
