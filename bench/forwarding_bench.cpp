// Latency and throughput the gateway adds to a model request: the same requests sent
// straight to a fast local mock upstream and through the gateway's forwarding
// pipeline, with 2 KB and 86 KB Responses bodies, passed through (same dialect) or
// translated to Chat Completions and back, one client or 64 at once, tracing on or off.
//
// Each run sends a fixed number of requests on keep-alive connections and reports
// p50/p99 latency (µs), requests per second and process CPU time per request (µs;
// clients and mock included, so the gateway's share is the difference to the direct
// run of the same size and concurrency).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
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

constexpr int kRequestsPerRun = 400;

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

// A keep-alive HTTP/1.1 server answering every request at once with a fixed body
// chosen by its path; one thread per connection.
class MockUpstream {
 public:
  MockUpstream() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~MockUpstream() {
    stopping_ = true;
    // Closing the acceptor does not wake a blocking accept; one last connection does.
    {
      asio::io_context io;
      asio::ip::tcp::socket wake(io);
      beast::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    accept_thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto &t : connections_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void accept_loop() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(asio::ip::tcp::socket socket) {
    beast::flat_buffer buffer;
    const std::string responses = responses_answer_text();
    const std::string chat = chat_answer_text();
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/json");
      answer.body() = request.target().ends_with("/chat/completions") ? chat : responses;
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      http::write(socket, answer, ec);
      if (ec || !request.keep_alive()) return;
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stopping_{false};
};

struct Gateway {
  Gateway(const std::string &upstream_url, bool translated, bool tracing) {
    char pattern[] = "/tmp/tessary-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    server = gateway::GatewayServer::bind(0, 4).value();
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

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends kRequestsPerRun requests from `clients` threads; latencies in µs.
std::vector<double> drive(std::uint16_t port, const std::string &target, const std::string &body, int clients,
                          bool &failed) {
  std::vector<std::vector<double>> each(clients);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      beast::tcp_stream stream(io);
      beast::error_code ec;
      stream.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) return void(bad = true);
      beast::flat_buffer buffer;
      for (int i = c; i < kRequestsPerRun; i += clients) {
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::content_type, "application/json");
        // One conversation per client, as a coding client keeps one session.
        request.set("session_id", "bench-" + std::to_string(c));
        request.body() = body;
        request.prepare_payload();
        const auto start = std::chrono::steady_clock::now();
        http::write(stream, request, ec);
        http::response<http::string_body> answer;
        if (!ec) http::read(stream, buffer, answer, ec);
        if (ec || answer.result_int() != 200) return void(bad = true);
        each[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    });
  }
  for (auto &t : threads) t.join();
  failed = bad;
  std::vector<double> all;
  for (auto &v : each) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Args: through the gateway (0/1), body KB (2/86), translated (0/1), clients, tracing (0/1).
void BM_Forwarding(benchmark::State &state) {
  for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  const bool via_gateway = state.range(0) != 0;
  const std::string body = request_body(static_cast<std::size_t>(state.range(1)) * 1024);
  const bool translated = state.range(2) != 0;
  const int clients = static_cast<int>(state.range(3));
  const bool tracing = state.range(4) != 0;
  MockUpstream upstream;
  std::unique_ptr<Gateway> gateway;
  if (via_gateway) gateway = std::make_unique<Gateway>(upstream.url(), translated, tracing);
  const std::uint16_t port = via_gateway ? gateway->server->port()
                                         : static_cast<std::uint16_t>(std::stoi(upstream.url().substr(17)));
  const std::string target = via_gateway || !translated ? "/v1/responses" : "/v1/chat/completions";
  for (auto _ : state) {
    bool failed = false;
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> latencies = drive(port, target, body, clients, failed);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    if (failed || latencies.empty()) {
      state.SkipWithError("a request failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["req_per_s"] = latencies.size() / seconds;
    state.counters["cpu_us_per_req"] = cpu * 1e6 / latencies.size();
    state.counters["body_bytes"] = static_cast<double>(body.size());
  }
}

void forwarding_args(benchmark::internal::Benchmark *b) {
  for (int kb : {2, 86})
    for (int clients : {1, 64}) {
      b->Args({0, kb, 0, clients, 0});
      for (int translated : {0, 1})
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
