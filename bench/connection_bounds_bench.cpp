// What hostile or misbehaving clients can make the application hold, and how the owner's
// own requests fare meanwhile. Each row runs one load against a gateway (traced, as when
// tracing is on) in this process, in front of a fast local Responses service; the load's
// requests are Chat Completions, which the gateway turns into the Responses form:
//
//   ZstdBodies          40 requests at once, each a 15 MB body sent as a little zstd;
//   EmptyMessages/N     one request, then 10 at once, each N empty chat messages (333,000:
//                       9.7 MB; 100,000: 2.9 MB, a body the bound admits);
//   SlowHeads           10,000 connections of the owner that send part of a head and stop,
//                       each opened again a second after the gateway closed it;
//   ForeignConnects/N   N processes of another user connecting and closing as fast as they can;
//   ForeignCallbackHold another user holding 4,500 connections to a ChatGPT sign-in's
//                       callback listener (descriptor limit 4,096, as a desktop session has).
//
// Reported: the process's peak resident size above its idle size (MB) beside the request
// memory bound, the CPU time of all its threads while the load ran (s), the owner's probe
// (one small request on a new connection every 100 ms) at p50 and worst (ms), and what
// the load got. The other user is this program's child with the user id 65534 (needs
// root; the rows skip otherwise), so its own CPU is not counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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
#include <zstd.h>

#include "accounts/chatgpt_sign_in.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_text.hpp"
#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/routing_snapshot.hpp"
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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kOtherUser = 65534;

// ---- the process's memory ----------------------------------------------------------------

std::uint64_t status_kb(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}
// Starts a new peak from the present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mb() { return status_kb("VmHWM:") / 1024.0; }
double resident_mb() { return status_kb("VmRSS:") / 1024.0; }

// The CPU time every thread of this process has taken so far (s): a listener that spins
// shows here, wherever its thread is.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- a fast model service ------------------------------------------------------------------

std::string chat_answer() {
  return base::wire_json({{"id", "chatcmpl-1"},
                          {"object", "chat.completion"},
                          {"created", 1},
                          {"model", "bench-model"},
                          {"choices", json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", "fine"}}},
                                                    {"finish_reason", "stop"}}})},
                          {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}});
}

std::string responses_answer() {
  return base::wire_json(
      {{"id", "resp_1"},
       {"object", "response"},
       {"status", "completed"},
       {"model", "bench-model"},
       {"output", json::array({{{"type", "message"},
                                {"id", "msg_1"},
                                {"role", "assistant"},
                                {"content", json::array({{{"type", "output_text"}, {"text", "fine"}}})}}})},
       {"usage", {{"input_tokens", 3}, {"output_tokens", 1}, {"total_tokens", 4}}}});
}

// Answers every request with a small answer of its path's dialect once its body is read
// whole.
class ModelService {
 public:
  ModelService()
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), chat_(chat_answer()), responses_(responses_answer()) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ModelService() {
    guard_.reset();
    io_.stop();
    for (auto &t : threads_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      beast::error_code ec;
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set(http::field::content_type, "application/json");
      answer.body() = parser.get().target().ends_with("/chat/completions") ? chat_ : responses_;
      answer.keep_alive(parser.get().keep_alive());
      answer.prepare_payload();
      co_await http::async_write(socket, answer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !parser.get().keep_alive()) co_return;
    }
  }
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  const std::string chat_;
  const std::string responses_;
  std::vector<std::thread> threads_;
};

// ---- the gateway ---------------------------------------------------------------------------

// Traced, with Chat clients' requests turned into the Responses form, as for most services.
bench::InProcessGateway traced_gateway(const std::string &upstream_url) {
  return bench::InProcessGateway(upstream_url, "responses", true, {"kimi-code"});
}

// ---- plain sockets -------------------------------------------------------------------------

int connect_to(std::uint16_t port, bool blocking = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The status of the answer to `request` sent on a new connection (0: none), reading at
// most `limit` long.
unsigned exchange(std::uint16_t port, const std::string &request, std::chrono::seconds limit) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  send_all(fd, request);
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (received.size() < 12 || !received.starts_with("HTTP/1.")) return 0;
  return static_cast<unsigned>(std::stoul(received.substr(9, 3)));
}

std::string chat_request(std::uint16_t port, const std::string &body, const std::string &extra = "") {
  return "POST /clients/kimi-code/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The owner's probe: a small request on a new connection every 100 ms while the load runs.
class Probe {
 public:
  explicit Probe(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~Probe() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void report(benchmark::State &state) {
    stop();
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    state.counters["probe_p50_ms"] = sorted.empty() ? -1 : sorted[sorted.size() / 2];
    state.counters["probe_worst_ms"] = sorted.empty() ? -1 : sorted.back();
    state.counters["probes"] = static_cast<double>(sorted.size());
    state.counters["probes_failed"] = static_cast<double>(failed_);
  }

 private:
  void run() {
    const std::string request = chat_request(port_, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    while (!done_) {
      const auto started = Clock::now();
      const unsigned status = exchange(port_, request, std::chrono::seconds(30));
      latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (status != 200) ++failed_;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  std::uint16_t port_;
  std::atomic<bool> done_{false};
  std::vector<double> latencies_;
  unsigned failed_ = 0;
  std::thread thread_;
};

// ---- another user --------------------------------------------------------------------------

// A child process running as another user that works against a port until told to stop:
// `hold` connections kept open (opened again when closed), or, with hold 0, connections
// made and dropped as fast as it can. Forked before the scenario starts any thread; the
// child makes no allocation.
class OtherUser {
 public:
  static bool possible() { return ::geteuid() == 0; }
  OtherUser(std::uint16_t port, int hold) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    int count_fds[2];
    if (::pipe2(count_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[1]);
      ::close(count_fds[0]);
      // Room for its connections whatever this process's own limit.
      const rlimit room{16384, 16384};
      ::setrlimit(RLIMIT_NOFILE, &room);
      if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
        ::_exit(3);
      work(port, hold, pipe_fds[0], count_fds[1]);
      ::_exit(0);
    }
    ::close(pipe_fds[0]);
    ::close(count_fds[1]);
    stop_fd_ = pipe_fds[1];
    count_fd_ = count_fds[0];
  }
  // Stops the child; the connections it made.
  long finish() {
    if (pid_ <= 0) return 0;
    ::close(stop_fd_);
    long made = 0;
    pollfd counted{count_fd_, POLLIN, 0};
    if (::poll(&counted, 1, 10000) != 1 || ::read(count_fd_, &made, sizeof made) != sizeof made) {
      made = 0;
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(count_fd_);
    pid_ = 0;
    return made;
  }
  ~OtherUser() { finish(); }

 private:
  static void work(std::uint16_t port, int hold, int stop_fd, int count_fd) {
    static int open_fds[8192];
    long made = 0;
    const int most = std::min(hold, 8192);
    for (int i = 0; i < most; ++i) open_fds[i] = -1;
    for (;;) {
      pollfd stop{stop_fd, POLLIN, 0};
      if (::poll(&stop, 1, 0) > 0) break;
      if (hold == 0) {
        for (int i = 0; i < 64; ++i) {
          // Not waiting for the connection: a loopback one is made within the call.
          const int fd = connect_to(port, false);
          if (fd >= 0) {
            ++made;
            ::close(fd);
          }
        }
        continue;
      }
      // Keeps `most` connections open: any the server closed is made again.
      for (int i = 0; i < most; ++i) {
        if (open_fds[i] >= 0) {
          char byte;
          const ssize_t n = ::recv(open_fds[i], &byte, 1, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          ::close(open_fds[i]);
          open_fds[i] = -1;
        }
        open_fds[i] = connect_to(port, false);
        if (open_fds[i] >= 0) ++made;
      }
      ::poll(nullptr, 0, 20);
    }
    [[maybe_unused]] ssize_t n = ::write(count_fd, &made, sizeof made);
  }
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int count_fd_ = -1;
};

void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string zstd_of(const std::string &text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 19));
  return out;
}

// Sends `requests` at once, each on its own connection; counts the answers by status.
void send_at_once(benchmark::State &state, std::uint16_t port, const std::vector<std::string> &requests) {
  std::vector<unsigned> statuses(requests.size());
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < requests.size(); ++i)
      senders.emplace_back([&, i] { statuses[i] = exchange(port, requests[i], std::chrono::seconds(300)); });
  }
  state.counters["answered_200"] = static_cast<double>(std::count(statuses.begin(), statuses.end(), 200u));
  state.counters["refused_503"] = static_cast<double>(std::count(statuses.begin(), statuses.end(), 503u));
  state.counters["refused_413"] = static_cast<double>(std::count(statuses.begin(), statuses.end(), 413u));
}

void report_memory(benchmark::State &state, double idle_mb) {
  state.counters["idle_rss_mb"] = idle_mb;
  state.counters["peak_above_idle_mb"] = peak_mb() - idle_mb;
  state.counters["bound_mb"] = static_cast<double>(gateway::kRequestMemoryBound) / (1 << 20);
}

// ---- the rows ------------------------------------------------------------------------------

void BM_ZstdBodies(benchmark::State &state) {
  for (auto _ : state) {
    ModelService service;
    auto gateway = traced_gateway(service.url());
    const std::string text =
        R"({"model":"m","messages":[{"role":"user","content":")" + std::string(15'000'000, 'a') + R"("}]})";
    const std::string request = chat_request(gateway.port(), zstd_of(text), "Content-Encoding: zstd\r\n");
    const std::vector<std::string> forty(40, request);
    (void)exchange(gateway.port(), chat_request(gateway.port(), R"({"model":"m","messages":[]})"),
                   std::chrono::seconds(30));
    const double idle = resident_mb();
    reset_peak();
    const double cpu = process_cpu_seconds();
    const auto started = Clock::now();
    send_at_once(state, gateway.port(), forty);
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - started).count();
    state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
    report_memory(state, idle);
  }
}

void BM_EmptyMessages(benchmark::State &state) {
  for (auto _ : state) {
    ModelService service;
    auto gateway = traced_gateway(service.url());
    std::string body = R"({"model":"m","messages":[)";
    for (int64_t i = 0; i < state.range(0); ++i)
      body += i ? R"(,{"role":"user","content":""})" : R"({"role":"user","content":""})";
    body += "]}";
    const std::string request = chat_request(gateway.port(), body);
    const std::vector<std::string> ten(10, request);
    (void)exchange(gateway.port(), chat_request(gateway.port(), R"({"model":"m","messages":[]})"),
                   std::chrono::seconds(30));
    const double idle = resident_mb();
    reset_peak();
    auto started = Clock::now();
    const unsigned alone = exchange(gateway.port(), request, std::chrono::seconds(300));
    state.counters["one_status"] = alone;
    state.counters["one_seconds"] = std::chrono::duration<double>(Clock::now() - started).count();
    state.counters["one_peak_above_idle_mb"] = peak_mb() - idle;
    reset_peak();
    const double cpu = process_cpu_seconds();
    started = Clock::now();
    send_at_once(state, gateway.port(), ten);
    state.counters["ten_seconds"] = std::chrono::duration<double>(Clock::now() - started).count();
    state.counters["ten_process_cpu_s"] = process_cpu_seconds() - cpu;
    report_memory(state, idle);
  }
}

void BM_SlowHeads(benchmark::State &state) {
  raise_descriptor_limit(65536);
  for (auto _ : state) {
    ModelService service;
    auto gateway = traced_gateway(service.url());
    const std::uint16_t port = gateway.port();
    (void)exchange(port, chat_request(port, R"({"model":"m","messages":[]})"), std::chrono::seconds(30));
    const double idle = resident_mb();
    reset_peak();
    // Here the flooding thread's own CPU counts too.
    const double cpu = process_cpu_seconds();
    constexpr int kSlow = 10'000;
    const std::string part = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    std::vector<int> slow(kSlow, -1);
    std::atomic<bool> done{false};
    std::atomic<long> opened{0};
    std::thread flood([&] {
      while (!done) {
        for (int &fd : slow) {
          if (done) break;
          if (fd >= 0) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            ::close(fd);
          }
          fd = connect_to(port);
          if (fd >= 0) {
            ++opened;
            send_all(fd, part);
          }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Probe probe(port);
    std::this_thread::sleep_for(std::chrono::seconds(15));
    probe.report(state);
    done = true;
    flood.join();
    state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
    state.counters["slow_connections_opened"] = static_cast<double>(opened);
    state.counters["open_at_end"] = static_cast<double>(gateway.server->open_connections());
    report_memory(state, idle);
    for (int fd : slow)
      if (fd >= 0) ::close(fd);
  }
}

void BM_ForeignConnects(benchmark::State &state) {
  if (!OtherUser::possible()) {
    state.SkipWithError("another user needs root");
    return;
  }
  for (auto _ : state) {
    ModelService service;
    auto gateway = traced_gateway(service.url());
    const std::uint16_t port = gateway.port();
    const double cpu = process_cpu_seconds();
    // Processes of the other user, each connecting and dropping as fast as it can.
    std::vector<std::unique_ptr<OtherUser>> others;
    for (int i = 0; i < state.range(0); ++i) others.push_back(std::make_unique<OtherUser>(port, 0));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Probe probe(port);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    probe.report(state);
    long made = 0;
    for (auto &other : others) made += other->finish();
    state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
    state.counters["foreign_connects_per_s"] = made / 21.0;
  }
}

void BM_ForeignCallbackHold(benchmark::State &state) {
  if (!OtherUser::possible()) {
    state.SkipWithError("another user needs root");
    return;
  }
  raise_descriptor_limit(4096);
  for (auto _ : state) {
    ModelService service;
    auto gateway = traced_gateway(service.url());
    // A ChatGPT sign-in waiting for its callback.
    asio::io_context io{1};
    auto guard = asio::make_work_guard(io);
    accounts::SubscriptionStores stores(accounts::make_service_clients(true));
    stores.test_run = true;
    stores.endpoints = accounts::subscription_endpoints(service.url());
    stores.data_root = gateway.root / "data";
    accounts::SignInFlows flows;
    accounts::SignInContext context{stores, flows, io.get_executor(), {}, {}};
    std::thread runner([&] { io.run(); });
    std::uint16_t callback_port = 0;
    {
      auto started = std::make_shared<std::promise<Status>>();
      auto result = started->get_future();
      asio::post(io, [&, started] { started->set_value(accounts::start_chatgpt_sign_in(context, "")); });
      if (!result.get().ok()) {
        state.SkipWithError("the sign-in did not start");
      } else {
        std::lock_guard lock(flows.mutex);
        const std::string redirect = flows.by_kind.at("chatgpt").redirect_uri;
        callback_port = static_cast<std::uint16_t>(std::stoul(redirect.substr(redirect.rfind(':') + 1)));
      }
    }
    if (callback_port != 0) {
      const double cpu = process_cpu_seconds();
      OtherUser other(callback_port, 4500);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Probe probe(gateway.port());
      std::this_thread::sleep_for(std::chrono::seconds(10));
      probe.report(state);
      state.counters["foreign_connects"] = static_cast<double>(other.finish());
      state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
    }
    accounts::cancel_pending_sign_ins(flows);
    guard.reset();
    io.stop();
    runner.join();
  }
}

BENCHMARK(BM_ZstdBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EmptyMessages)->Arg(333'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SlowHeads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ForeignConnects)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ForeignCallbackHold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
