// A burst of forwards on one I/O thread: the costly part of each forward waits for its
// turn, so that the gateway's own answer to a request that came behind them does not
// wait for all of them to be set up.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "gateway/forward_upstream.hpp"
#include "gateway/gateway_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;

class ForwardTurnsTest : public tessary::testing::TempHome {};

TEST_F(ForwardTurnsTest, TheGatewaysOwnAnswerBehindABurstOfForwardsWaitsForNoMoreThanTheirFirstTurns) {
  constexpr std::size_t kForwards = 12;
  FakeHttpServer upstream([](FakeStream &stream) {
    while (stream.read_body()) {
    }
    stream.respond(200, {{"content-type", "application/json"}});
    stream.write("{}");
    stream.finish();
  });
  // The pipeline counts two numbers per forward: one as it reads the request, one as it
  // sets the upstream exchange up. The count when the gateway answers the probe itself
  // (400: a body that is not JSON cannot be translated) tells how many forwards were set
  // up before it.
  auto shared = std::make_shared<ForwardingShared>();
  std::uint64_t counted_at_probe = 0;
  GatewayStages stages;
  stages.dispatch_model = [inner = forwarding_stage(shared), shared, &counted_at_probe](
                              GatewayRequest request, RoutingSnapshot snapshot) -> asio::awaitable<GatewayResponse> {
    GatewayResponse answer = co_await inner(std::move(request), std::move(snapshot));
    if (answer.status == 400) counted_at_probe = shared->request_counter.load();
    co_return answer;
  };
  // A pass-through request holds the gateway's one I/O thread until the test lets go, so
  // that the burst and the probe all wait to be taken, in the order they came.
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, let_go = false;
  stages.forward_pass_through = [&](GatewayRequest, RoutingSnapshot) -> asio::awaitable<GatewayResponse> {
    {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return let_go; });
    }
    co_return fixed_response(200, "text/plain", "held");
  };
  testing::Routes routes;
  routes.codex = testing::route_to("codex-up", upstream.url(), "chat-completions");
  testing::GatewayHarness gateway(dir("data"), routes, "", std::move(stages), {}, 1);
  const std::uint16_t port = gateway.port();

  std::thread holder([&] { (void)testing::raw_exchange(port, testing::request_text("GET", "/elsewhere", port)); });
  struct LetGo {
    std::mutex &mutex;
    std::condition_variable &changed;
    bool &let_go;
    std::thread &holder;
    ~LetGo() {
      {
        std::lock_guard lock(mutex);
        let_go = true;
      }
      changed.notify_all();
      if (holder.joinable()) holder.join();
    }
  } let_go_at_end{mutex, changed, let_go, holder};
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
  }

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  const asio::ip::tcp::endpoint gateway_address(asio::ip::make_address("127.0.0.1"), port);
  auto send = [&](const std::string &body) {
    asio::ip::tcp::socket &client = clients.emplace_back(io);
    client.connect(gateway_address);
    asio::write(client, asio::buffer(testing::request_text("POST", "/v1/responses", port,
                                                           "Content-Type: application/json\r\n", body)));
  };
  for (std::size_t n = 0; n < kForwards; ++n) send(R"({"model":"up-chat","input":"burst )" + std::to_string(n) + "\"}");
  send("{");
  {
    std::lock_guard lock(mutex);
    let_go = true;
  }
  changed.notify_all();

  // The probe's answer, then every forward's.
  std::vector<std::string> answers;
  for (auto &client : clients) {
    std::string answer;
    char piece[4096];
    boost::system::error_code ec;
    while (!ec) answer.append(piece, client.read_some(asio::buffer(piece), ec));
    answers.push_back(answer);
  }
  ASSERT_TRUE(answers.back().starts_with("HTTP/1.1 400")) << answers.back();
  for (std::size_t n = 0; n < kForwards; ++n) EXPECT_TRUE(answers[n].starts_with("HTTP/1.1 ")) << n;
  // Every forward had read its request by then (it came first), as had the probe.
  ASSERT_GE(counted_at_probe, kForwards + 1);
  const std::uint64_t set_up_before_probe = counted_at_probe - (kForwards + 1);
  EXPECT_LT(set_up_before_probe, kForwards) << "the probe waited for every forward's setup";
  EXPECT_EQ(upstream.requests().size(), kForwards);
}

}  // namespace
}  // namespace tessary::gateway
