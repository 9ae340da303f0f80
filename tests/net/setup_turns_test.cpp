#include "net/setup_turns.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tessary::net {
namespace {

namespace asio = boost::asio;

// Ten requests that each set up costly work, then a cheap step that became ready behind
// them (a probe's answer, say): the cheap step runs after the first pass's turns, not
// after all ten.
TEST(SetupTurns, ACheapStepReadyBehindABurstRunsAfterOnePassOfTurns) {
  asio::io_context io(1);
  std::vector<std::string> order;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(
        io,
        [&order, i]() -> asio::awaitable<void> {
          co_await take_setup_turn(2);
          order.push_back("setup " + std::to_string(i));
        },
        asio::detached);
  }
  asio::post(io, [&order] { order.push_back("cheap"); });
  io.run();
  ASSERT_EQ(order.size(), 11u);
  EXPECT_EQ(order[0], "setup 0");
  EXPECT_EQ(order[1], "setup 1");
  EXPECT_EQ(order[2], "cheap");
  // The others keep the order they came in.
  for (int i = 2; i < 10; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 1], "setup " + std::to_string(i));
}

// Each pass runs its turns, then what they and the others made ready, before the next.
TEST(SetupTurns, EveryPassRunsItsTurnsThenWhatBecameReady) {
  asio::io_context io(1);
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&order, i]() -> asio::awaitable<void> {
          co_await take_setup_turn(1);
          order.push_back("setup " + std::to_string(i));
          // The step the turn made ready (an upstream's answer coming in, say).
          asio::post(co_await asio::this_coro::executor,
                     [&order, i] { order.push_back("after " + std::to_string(i)); });
        },
        asio::detached);
  }
  io.run();
  const std::vector<std::string> expected = {"setup 0", "after 0", "setup 1", "after 1",
                                             "setup 2", "after 2", "setup 3", "after 3"};
  EXPECT_EQ(order, expected);
}

// With nobody waiting, the turn is taken at once: no pass goes by first.
TEST(SetupTurns, ATurnIsTakenAtOnceWhileNobodyWaits) {
  asio::io_context io(1);
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&order]() -> asio::awaitable<void> {
        asio::post(co_await asio::this_coro::executor, [&order] { order.push_back("ready before"); });
        co_await take_setup_turn(1);
        order.push_back("setup");
      },
      asio::detached);
  io.run();
  const std::vector<std::string> expected = {"setup", "ready before"};
  EXPECT_EQ(order, expected);
}

// Coroutines still waiting for a turn go with their io_context.
TEST(SetupTurns, WaitingCoroutinesEndWithTheirContext) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io(1);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [held]() -> asio::awaitable<void> {
            co_await take_setup_turn(1);
            ++*held;
          },
          asio::detached);
    }
    held.reset();
    // Only the first coroutine takes its turn; the others wait when the context goes.
    io.run_one();
    io.run_one();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tessary::net
