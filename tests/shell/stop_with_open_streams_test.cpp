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

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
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

// A Chat service that starts every streamed answer and then holds it open until the
// test lets it end (or a minute passes).
class HeldStreams {
 public:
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
      changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
      lock.unlock();
      stream.abort();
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
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return {};
  const std::string body =
      base::wire_json({{"model", "up-chat"},
                       {"stream", true},
                       {"messages", json::array({{{"role", "user"}, {"content", "stream " + std::to_string(n)}}})}});
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  if (!platform::write_all(fd.get(), request).ok()) return {};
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

class StopWithOpenStreams : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    root_ = dir("root");
    testing::write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
  }
  fs::path root_;
};

TEST_F(StopWithOpenStreams, StateIsAnsweredRightAfterAStopThatCutAHundredStreams) {
  HeldStreams held;
  testing::FakeHttpServer chat(held.handler());
  testing::RpcSession rpc(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();

  auto saved = rpc.result("saveProvider", json::array({{{"id", ""},
                                                        {"displayName", "Chat Service"},
                                                        {"baseUrl", chat.url("/v1")},
                                                        {"adapter", "chat-completions"},
                                                        {"bearerToken", "sk-chat"},
                                                        {"codexModel", "up-chat"}}}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string chat_id = (*saved)["connections"][0]["id"];
  auto switched =
      rpc.result("switchClientProvider",
                 json::array({{{"client", "codex"}, {"providerId", chat_id}, {"takeOverExternalConfig", true}}}));
  ASSERT_TRUE(switched.ok()) << switched.error();
  auto on = rpc.result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc.standard_error();
  const std::string local = (*on)["localBaseUrl"];
  const std::string authority = local.substr(local.find("//") + 2);
  const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.find(':') + 1)));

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
  std::thread stopping([&] { off = rpc.result("toggleTracing", json::array({false, true}), std::chrono::minutes(2)); });
  const bool cut = stream_ended(clients.front().get(), std::chrono::minutes(1));
  // Answered at once: far less than the time limit, which only keeps a runner that still
  // holds the store from hanging the test.
  auto state = rpc.result("getState", json::array(), std::chrono::seconds(10));
  stopping.join();
  ASSERT_TRUE(cut);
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

}  // namespace
}  // namespace tessary
