// Turning tracing off while a hundred answers are still streaming, through the headless
// runner of the real executable: the stop cuts every stream, each cut exchange becomes a
// trace record, and the command channel keeps answering. Ending that many captures at
// once must not hold the trace store (or the application) for long: a state request
// sent right after the stop is answered at once, not after the trace folder was looked
// through once per stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/gateway_lifecycle.hpp"
#include "platform/file_io.hpp"
#include "support/fake_http_server.hpp"
#include "support/rpc_session.hpp"
#include "support/sse_frames.hpp"
#include "support/test_home.hpp"
#include "trace_files.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr std::size_t kStreams = 100;
// How much later than the stop's grace the cut may come on a loaded machine.
constexpr std::chrono::seconds kCutMargin{20};

// A Chat service that starts every streamed answer and then holds it open until the
// test lets it end: only the gateway's stop can cut the streams before that. Let go,
// a stream ends whole (`finish_when_released`) or is cut.
class HeldStreams {
 public:
  explicit HeldStreams(bool finish_when_released = false) : finish_when_released_(finish_when_released) {}
  testing::FakeHttpServer::Handler handler() {
    return [this](testing::FakeStream &stream) {
      (void)stream.read_body();
      stream.respond(200, {{"content-type", "text/event-stream"}});
      stream.write(testing::data_block({{"id", "chat-1"},
                                        {"object", "chat.completion.chunk"},
                                        {"created", 1},
                                        {"model", "up-chat"},
                                        {"choices", json::array({{{"index", 0},
                                                                  {"delta", {{"role", "assistant"}, {"content", "po"}}},
                                                                  {"finish_reason", nullptr}}})}}));
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      lock.unlock();
      if (!finish_when_released_) {
        stream.abort();
        return;
      }
      stream.write(testing::data_block(
          {{"id", "chat-1"},
           {"object", "chat.completion.chunk"},
           {"created", 1},
           {"model", "up-chat"},
           {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
           {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}}}}));
      stream.write("data: [DONE]\n\n");
      stream.finish();
    };
  }
  bool wait_for_started(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const bool finish_when_released_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  bool released_ = false;
};

// A client connection that sent one streamed Chat request.
platform::UniqueFd start_stream(std::uint16_t port, std::size_t n) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return platform::UniqueFd();
  const std::string body =
      base::wire_json({{"model", "up-chat"},
                       {"stream", true},
                       {"messages", json::array({{{"role", "user"}, {"content", "stream " + std::to_string(n)}}})}});
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  if (!platform::write_all(fd.get(), request).ok()) return platform::UniqueFd();
  return fd;
}

// Waits (at most `limit`) until the connection has delivered part of its answer.
bool answer_began(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) == 1;
}

// Waits (at most `limit`) until the gateway closed the connection.
bool stream_ended(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
}

// Reads what the connection delivers until it closes or `limit` passes; the text so far.
std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return out;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// A probe of the gateway: a model request whose body is not JSON, which the gateway
// answers by itself. How long its connection took to be accepted by the kernel (a
// listen queue that overflowed shows here, as a dropped SYN is sent again only after a
// second or more), and how long the whole answer took; no answer when none came within
// `limit`.
struct ProbeTimes {
  std::chrono::milliseconds connect{0};
  std::optional<std::chrono::milliseconds> answer;
};
ProbeTimes probe_gateway(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  auto since_began = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  };
  ProbeTimes times;
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = fd && ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  times.connect = since_began();
  if (!connected) return times;
  const std::string request = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\ncontent-type: application/json\r\ncontent-length: 1\r\nConnection: close\r\n\r\n{";
  if (!platform::write_all(fd.get(), request).ok()) return times;
  const std::string answer = read_until_closed(fd.get(), limit);
  if (answer.find("\r\n\r\n") != std::string::npos) times.answer = since_began();
  return times;
}

class StopWithOpenStreams : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    root_ = dir("root");
    testing::write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  }

  // The chat service as `saveProvider` takes it: a new connection when `id` is empty.
  static json chat_service(const json &id, const std::string &base_url) {
    return json::array({{{"id", id},
                         {"displayName", "Chat Service"},
                         {"baseUrl", base_url},
                         {"adapter", "chat-completions"},
                         {"bearerToken", "sk-chat"},
                         {"codexModel", "up-chat"}}});
  }

  struct Traced {
    json connection;
    std::uint16_t port = 0;
  };

  // Saves `chat` as a service, points Codex at it and turns tracing on.
  static Result<Traced> trace_through(testing::RpcSession &rpc, const testing::FakeHttpServer &chat) {
    auto saved = rpc.result("saveProvider", chat_service("", chat.url("/v1")));
    if (!saved.ok()) return fail(saved.error());
    Traced traced;
    traced.connection = (*saved)["connections"][0]["id"];
    auto switched = rpc.result(
        "switchClientProvider",
        json::array({{{"client", "codex"}, {"providerId", traced.connection}, {"takeOverExternalConfig", true}}}));
    if (!switched.ok()) return fail(switched.error());
    auto on = rpc.result("toggleTracing", json::array({true}));
    if (!on.ok()) return fail(on.error() + rpc.standard_error());
    const std::string local = (*on)["localBaseUrl"];
    traced.port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
    return traced;
  }

  fs::path root_;
};

TEST_F(StopWithOpenStreams, StateIsAnsweredRightAfterAStopThatCutAHundredStreams) {
  HeldStreams held;
  testing::FakeHttpServer chat(held.handler());
  // However the test ends, the held answers end before the service goes.
  struct ReleaseHeld {
    HeldStreams &held;
    ~ReleaseHeld() { held.release(); }
  } release_held{held};
  testing::RpcSession rpc(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();

  auto traced = trace_through(rpc, chat);
  ASSERT_TRUE(traced.ok()) << traced.error();
  const std::uint16_t port = traced->port;

  std::vector<platform::UniqueFd> clients;
  for (std::size_t n = 0; n < kStreams; ++n) {
    clients.push_back(start_stream(port, n));
    ASSERT_TRUE(clients.back()) << "connection " << n;
  }
  ASSERT_TRUE(held.wait_for_started(kStreams, std::chrono::minutes(1)));
  for (const auto &client : clients) ASSERT_TRUE(answer_began(client.get(), std::chrono::seconds(30)));

  // The forced stop cuts the hundred streams; once the first is cut, a state request
  // goes in while the rest of the stop runs.
  Result<json> off = fail("not answered");
  const auto stop_sent = std::chrono::steady_clock::now();
  std::thread stopping([&] { off = rpc.result("toggleTracing", json::array({false, true}), std::chrono::minutes(2)); });
  // The streams are cut once the grace has passed: the upstream never lets them end.
  const bool cut = stream_ended(clients.front().get(), gateway::kStopGrace + kCutMargin);
  const auto cut_after = std::chrono::steady_clock::now() - stop_sent;
  // Answered at once: far less than the time limit, which only keeps a runner that still
  // holds the store from hanging the test.
  auto state = rpc.result("getState", json::array(), std::chrono::seconds(10));
  stopping.join();
  ASSERT_TRUE(cut) << "no stream was cut within the grace and its margin";
  RecordProperty("cut_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(cut_after).count()));
  ASSERT_TRUE(off.ok()) << off.error() << rpc.standard_error();
  EXPECT_EQ((*off)["tracingEnabled"], false);
  ASSERT_TRUE(state.ok()) << state.error() << rpc.standard_error();

  // Every cut exchange is in the trace.
  const std::vector<json> records = testing::finished_trace_records(root_ / "traces", kStreams);
  EXPECT_EQ(records.size(), kStreams);
  held.release();
  clients.clear();
  EXPECT_EQ(rpc.finish(), 0) << rpc.standard_error();
}

// Opt-in (TESSARY_BURST_CHECK=1; the sizes of a busy day, minutes in this build): 3,000
// streamed answers at once, each a session of its own, held open and then let go
// together, so that the trace writer gets 3,000 new sessions in one burst. Every client
// gets its whole answer, and a probe of the gateway and the state answer within 1 s
// throughout. Then 100 streams more, held open, and a forced stop with tracing turned
// on again: the stop answers within its grace plus 2 s, the state within 1 s throughout.
TEST_F(StopWithOpenStreams, BurstOfNewSessionsStallsNothingAndTheStopAfterItKeepsItsGrace) {
  const char *opted = std::getenv("TESSARY_BURST_CHECK");
  if (opted == nullptr || std::string_view(opted) != "1") GTEST_SKIP() << "set TESSARY_BURST_CHECK=1 to run";
  constexpr std::size_t kBurst = 3000;
  constexpr auto kAnswerWithin = std::chrono::seconds(1);
  HeldStreams burst(true);
  testing::FakeHttpServer chat(burst.handler());
  struct ReleaseHeld {
    HeldStreams &held;
    ~ReleaseHeld() { held.release(); }
  } release_burst{burst};
  testing::RpcSession rpc(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();
  auto traced = trace_through(rpc, chat);
  ASSERT_TRUE(traced.ok()) << traced.error();
  const std::uint16_t port = traced->port;

  // The gateway's probe (while it serves) and the state, each sampled on its own until
  // told to stop, so that a slow answer of one never hides the other; the slowest of
  // each. The stop closes the gateway's port on purpose: only the state is sampled then.
  std::atomic<bool> sampling = true, gateway_serving = true;
  std::atomic<long> slowest_probe_ms = 0, slowest_connect_ms = 0, slowest_state_ms = 0;
  // Where the burst stood when a sample began, so that the slowest sample of each
  // stretch is told apart: the streams arriving (until all were started upstream), and
  // ending together.
  enum Stretch { arriving, ending };
  std::atomic<int> stretch = arriving;
  std::array<std::atomic<long>, 2> slowest_probe_in = {0, 0}, slowest_state_in = {0, 0};
  std::atomic<int> unanswered_probes = 0, unanswered_states = 0;
  auto note_slowest = [](std::atomic<long> &slowest, long ms) {
    long seen = slowest.load();
    while (ms > seen && !slowest.compare_exchange_weak(seen, ms)) {
    }
  };
  std::jthread prober([&] {
    while (sampling) {
      if (gateway_serving) {
        const int began_in = stretch;
        const ProbeTimes probe = probe_gateway(port, std::chrono::seconds(30));
        // A probe the stop overtook says nothing about the gateway while it served.
        if (gateway_serving) {
          if (!probe.answer) ++unanswered_probes;
          const long took = probe.answer ? static_cast<long>(probe.answer->count()) : 30000;
          note_slowest(slowest_probe_ms, took);
          note_slowest(slowest_probe_in[began_in], took);
          note_slowest(slowest_connect_ms, static_cast<long>(probe.connect.count()));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing, not waiting
    }
  });
  std::jthread state_sampler([&] {
    while (sampling) {
      const int began_in = stretch;
      const auto asked = std::chrono::steady_clock::now();
      if (!rpc.result("getState", json::array(), std::chrono::seconds(30)).ok()) ++unanswered_states;
      const long took = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
      note_slowest(slowest_state_ms, took);
      if (gateway_serving) note_slowest(slowest_state_in[began_in], took);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing, not waiting
    }
  });
  // However the test ends, the samplers end before they are joined.
  struct EndSampling {
    std::atomic<bool> &sampling;
    ~EndSampling() { sampling = false; }
  } end_sampling{sampling};

  std::vector<platform::UniqueFd> clients;
  for (std::size_t n = 0; n < kBurst; ++n) {
    clients.push_back(start_stream(port, n));
    ASSERT_TRUE(clients.back()) << "connection " << n;
  }
  ASSERT_TRUE(burst.wait_for_started(kBurst, std::chrono::minutes(5)));
  stretch = ending;
  burst.release();
  std::size_t whole = 0;
  for (const auto &client : clients) {
    const std::string answer = read_until_closed(client.get(), std::chrono::minutes(5));
    whole += answer.find("[DONE]") != std::string::npos && answer.ends_with("0\r\n\r\n") ? 1 : 0;
  }
  clients.clear();
  EXPECT_EQ(whole, kBurst) << "clients without their whole answer";
  EXPECT_EQ(unanswered_probes, 0) << "probes of the gateway not answered within 30 s";
  EXPECT_EQ(unanswered_states, 0) << "states not answered within 30 s during the burst";
  EXPECT_LT(slowest_probe_ms, std::chrono::milliseconds(kAnswerWithin).count()) << "the gateway's probe";
  EXPECT_LT(slowest_state_ms, std::chrono::milliseconds(kAnswerWithin).count()) << "the state during the burst";
  RecordProperty("burst_slowest_probe_ms", static_cast<int>(slowest_probe_ms));
  RecordProperty("burst_slowest_probe_connect_ms", static_cast<int>(slowest_connect_ms));
  RecordProperty("burst_slowest_state_ms", static_cast<int>(slowest_state_ms));
  RecordProperty("arriving_slowest_probe_ms", static_cast<int>(slowest_probe_in[arriving]));
  RecordProperty("arriving_slowest_state_ms", static_cast<int>(slowest_state_in[arriving]));
  RecordProperty("ending_slowest_probe_ms", static_cast<int>(slowest_probe_in[ending]));
  RecordProperty("ending_slowest_state_ms", static_cast<int>(slowest_state_in[ending]));

  // A hundred streams more, held open, and the forced stop.
  slowest_state_ms = 0;
  HeldStreams open;
  testing::FakeHttpServer held_chat(open.handler());
  struct ReleaseOpen {
    HeldStreams &held;
    ~ReleaseOpen() { held.release(); }
  } release_open{open};
  // The held service stands in for the burst's: the same connection, another address.
  auto moved = rpc.result("saveProvider", chat_service(traced->connection, held_chat.url("/v1")));
  ASSERT_TRUE(moved.ok()) << moved.error();
  for (std::size_t n = 0; n < kStreams; ++n) {
    clients.push_back(start_stream(port, kBurst + n));
    ASSERT_TRUE(clients.back()) << "connection " << n;
  }
  ASSERT_TRUE(open.wait_for_started(kStreams, std::chrono::minutes(1)));
  unanswered_states = 0;
  gateway_serving = false;
  const auto stop_sent = std::chrono::steady_clock::now();
  auto off = rpc.result("toggleTracing", json::array({false, true}), std::chrono::minutes(5));
  const auto stop_took = std::chrono::steady_clock::now() - stop_sent;
  ASSERT_TRUE(off.ok()) << off.error() << rpc.standard_error();
  auto again = rpc.result("toggleTracing", json::array({true}), std::chrono::minutes(5));
  sampling = false;
  prober.join();
  state_sampler.join();
  ASSERT_TRUE(again.ok()) << again.error() << rpc.standard_error();
  EXPECT_LT(stop_took, gateway::kStopGrace + std::chrono::seconds(2)) << "the forced stop outlasted its grace";
  EXPECT_LT(slowest_state_ms, std::chrono::milliseconds(kAnswerWithin).count()) << "the state during the stop";
  EXPECT_EQ(unanswered_states, 0) << "states not answered within 30 s during the stop";
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
  RecordProperty("stop_slowest_state_ms", static_cast<int>(slowest_state_ms));
  open.release();
  clients.clear();
  EXPECT_EQ(rpc.finish(std::chrono::minutes(5)), 0) << rpc.standard_error();
}

}  // namespace
}  // namespace tessary
