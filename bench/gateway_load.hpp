#pragma once
// What the gateway benchmarks share: a fast local mock upstream, keep-alive clients that
// drive a port with many connections at once, and `tessary --rpc` (the program built
// beside the benchmark) run as a child with the figures of its process.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

namespace tessary::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using nlohmann::json;

// Timed requests: one client sends kRequestsOneClient; each of many clients sends
// kRequestsPerClient, so the run lasts long enough that its start and end do not count.
inline constexpr int kRequestsOneClient = 2000;
inline constexpr int kRequestsPerClient = 100;
inline constexpr int kWarmUpRequests = 3;
inline constexpr int kClientThreads = 4;
inline constexpr unsigned kUpstreamThreads = 2;
inline constexpr std::size_t kReadBuffer = 64 * 1024;

inline std::string responses_answer_text() {
  json answer = {
      {"id", "resp_bench"},
      {"object", "response"},
      {"status", "completed"},
      {"model", "bench-model"},
      {"output",
       json::array({{{"type", "message"},
                     {"id", "msg_1"},
                     {"role", "assistant"},
                     {"status", "completed"},
                     {"content",
                      json::array({{{"type", "output_text"}, {"text", "fine"}, {"annotations", json::array()}}})}}})},
      {"usage", {{"input_tokens", 30}, {"output_tokens", 2}, {"total_tokens", 32}}}};
  return base::wire_json(answer);
}

inline std::string chat_answer_text() {
  json answer = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1},
      {"model", "bench-model"},
      {"choices",
       json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "fine"}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 2}, {"total_tokens", 32}}}};
  return base::wire_json(answer);
}

// A Responses request of about `bytes` bytes: a conversation of user and assistant turns.
inline std::string request_body(std::size_t bytes) {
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
      : io_(threads),
        acceptor_(io_.context(0), {asio::ip::make_address("127.0.0.1"), 0}),
        responses_(responses_answer_text()),
        chat_(chat_answer_text()) {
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

inline double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double thread_cpu_seconds() {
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

inline asio::awaitable<bool> exchange(Client &client, bool timed) {
  beast::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  co_await http::async_write(client.stream, client.request, asio::redirect_error(asio::use_awaitable, ec));
  http::response<http::string_body> answer;
  if (!ec)
    co_await http::async_read(client.stream, client.buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || answer.result_int() != 200) co_return false;
  if (timed)
    client.latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  co_return true;
}

// Connects and sends the warm-up requests: connection setup, thread start and the
// gateway's first upstream connections stay out of the timed part.
inline asio::awaitable<void> prepare(Client &client, std::uint16_t port, std::atomic<bool> &bad) {
  beast::error_code ec;
  co_await client.stream.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) client.stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return void(bad = true);
  for (int i = 0; i < kWarmUpRequests; ++i)
    if (!co_await exchange(client, false)) co_return void(bad = true);
}

// Sends `requests` requests, or with a `deadline` as many as start before it.
inline asio::awaitable<void> timed(Client &client, int requests, std::atomic<bool> &bad,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  client.latencies.reserve(requests);
  for (int i = 0; deadline ? std::chrono::steady_clock::now() < *deadline : i < requests; ++i)
    if (!co_await exchange(client, true)) co_return void(bad = true);
}

// Drives `clients` keep-alive connections from a few threads, each connection
// sending `requests_per_client` requests one after the other, or with `duration`
// requests until that much time has passed. Timing starts once every connection is
// open and warmed up.
inline RunResult drive(std::uint16_t port, const std::string &target, const std::string &body, int clients,
                       int requests_per_client, MockUpstream &upstream, bool session_header = true,
                       std::optional<std::chrono::seconds> duration = std::nullopt) {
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
    // One conversation per client, as a coding client keeps one session; without the
    // header (a plain SDK or curl call) every request is a session of its own.
    if (session_header) request.set("session_id", "bench-" + std::to_string(c));
    request.body() = body;
    request.prepare_payload();
    owned[c % thread_count].push_back(std::move(client));
  }

  RunResult result;
  std::atomic<bool> bad{false};
  std::atomic<double> client_cpu{0};
  double upstream_cpu_start = 0;
  std::chrono::steady_clock::time_point start;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::barrier ready(thread_count, [&]() noexcept {
    upstream_cpu_start = upstream.cpu_seconds();
    result.process_cpu = process_cpu_seconds();
    start = std::chrono::steady_clock::now();
    if (duration) deadline = start + *duration;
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
        for (auto &client : owned[t])
          asio::co_spawn(io, timed(*client, requests_per_client, bad, deadline), asio::detached);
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
    for (auto &client : group)
      result.latencies.insert(result.latencies.end(), client->latencies.begin(), client->latencies.end());
  std::sort(result.latencies.begin(), result.latencies.end());
  return result;
}

inline double percentile(const std::vector<double> &sorted, int p) { return sorted[sorted.size() * p / 100]; }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `tessary --rpc --pilot-root ROOT` (the program built beside the benchmark) as a child
// with its own home; commands go to it one JSON line at a time.
class Runner {
 public:
  Runner(const fs::path &root, const fs::path &home) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "tessary";
    const fs::path errors = root.parent_path() / "runner-stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {program.string(), "--rpc", "--pilot-root", root.string()};
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_STATE_HOME=" + (home / ".local/state").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // TESSARY_BENCH_GATEWAY_CPUS=FIRST-LAST keeps the application on cores of its own,
    // apart from the clients and the mock upstream (pin the benchmark to the others).
    if (const char *cpus = std::getenv("TESSARY_BENCH_GATEWAY_CPUS"); cpus != nullptr && pid_ > 0) {
      unsigned first = 0, last = 0;
      if (std::sscanf(cpus, "%u-%u", &first, &last) == 2 && first <= last && last < CPU_SETSIZE) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
        if (::sched_setaffinity(pid_, sizeof set, &set) != 0) std::perror("sched_setaffinity");
      }
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    input_ = in_pipe[1];
    output_ = out_pipe[0];
  }
  ~Runner() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  pid_t pid() const { return pid_; }
  // Ends the input, as the end of a session does, and waits for the process to exit.
  void quit() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The result of one command; null when it failed.
  json call(const std::string &method, json args = json::array()) {
    const int id = next_id_++;
    const std::string line =
        base::wire_json(json{{"method", method}, {"args", std::move(args)}, {"requestId", id}}) + "\n";
    if (pid_ <= 0 || ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    for (;;) {
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        json reply = json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (reply.is_object() && reply.value("requestId", -1) == id) {
          if (reply.value("ok", false)) return reply["result"];
          std::fprintf(stderr, "%s: %s\n", method.c_str(), reply.dump().c_str());
          return nullptr;
        }
      }
      char buffer[65536];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return nullptr;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int next_id_ = 1;
  std::string pending_;
};

// Has the runner save a service at `upstream_url` in `adapter`'s dialect and switch Codex
// to it; false when either call fails.
inline bool wire_codex_to(Runner &runner, const std::string &upstream_url, const std::string &adapter) {
  json saved = runner.call("saveProvider", json::array({{{"id", ""},
                                                         {"displayName", "Bench"},
                                                         {"baseUrl", upstream_url + "/v1"},
                                                         {"adapter", adapter},
                                                         {"bearerToken", "sk-bench"},
                                                         {"codexModel", "bench-model"}}}));
  return saved.is_object() && !saved["connections"].empty() &&
         !runner
              .call("switchClientProvider", json::array({{{"client", "codex"},
                                                          {"providerId", saved["connections"][0]["id"]},
                                                          {"takeOverExternalConfig", true}}}))
              .is_null();
}

struct ProcessFigures {
  double cpu_seconds = 0;
  double rss_mib = 0;
  std::size_t descriptors = 0;
};

inline ProcessFigures process_figures(pid_t pid) {
  ProcessFigures out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (f.size() > 13)
      out.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) out.rss_mib = std::stod(line.substr(6)) / 1024.0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++out.descriptors;
  return out;
}

// Records the runner reports written (the sessions' counts in its state).
inline std::uint64_t traced_records(Runner &runner) {
  json state = runner.call("getState");
  return state.is_object() ? state.value("traces", std::uint64_t{0}) : 0;
}

// Waits until the writer has written every record sent or its count has stood still for
// a few seconds (a record that never comes was lost), at most five minutes; returns the
// records written.
inline std::uint64_t writer_settled(Runner &runner, std::uint64_t sent) {
  const auto started = std::chrono::steady_clock::now();
  auto moved = started;
  std::uint64_t written = traced_records(runner);
  while (written < sent && std::chrono::steady_clock::now() - started < std::chrono::minutes(5) &&
         std::chrono::steady_clock::now() - moved < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t now_written = traced_records(runner);
    if (now_written != written) moved = std::chrono::steady_clock::now();
    written = now_written;
  }
  return written;
}

// Waits until the process has finished what the requests left its threads (the trace
// writer's syncs, the usage refresh, the memory given back): less than 2 ms of CPU in
// 200 ms, at most a minute.
inline void process_settled(pid_t pid) {
  const auto started = std::chrono::steady_clock::now();
  double cpu = process_figures(pid).cpu_seconds;
  while (std::chrono::steady_clock::now() - started < std::chrono::minutes(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = process_figures(pid).cpu_seconds;
    if (now - cpu < 0.002) return;
    cpu = now;
  }
}

}  // namespace tessary::bench
