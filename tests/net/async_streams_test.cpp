/*
 * Checks the awaitable queue, watch, broadcast and body types, above all how their waits end: by
 * an item, a close, a cancellation or the far side being destroyed. A typical test spawns a
 * producer and a consumer on an io_context, lets run() carry both to their end, and then reads the
 * locals they filled by reference. Coroutines on one context give each other turns through
 * yield_once(); other tests race a wait against a timer or bring in a second thread.
 */
#include "net/async_streams.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "exchange_helpers.hpp"

namespace tessary::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using exchange_helpers::run_coroutine;

// A timer that is already due still completes through the io_context and not inline, so other
// coroutines that are ready get a turn before the caller goes on.
asio::awaitable<void> yield_once() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(0));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(BoundedQueue, FullQueueMakesTheProducerWaitAndKeepsOrder) {
  asio::io_context io;
  auto queue = std::make_shared<BoundedQueue<int>>(2);
  std::vector<int> received;
  std::size_t largest = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          EXPECT_TRUE(co_await queue->push(i));
          // Sampled right after each push, when the queue is fullest from the producer's side; a
          // push that did not wait for room would show a size above 2.
          largest = std::max(largest, queue->size());
        }
        queue->close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await queue->pop()) {
          received.push_back(*item);
          co_await yield_once();
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(received.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], i);
  EXPECT_LE(largest, 2u);
}

TEST(BoundedQueue, ClosedQueueRefusesPushesAndDrainsTheRest) {
  run_coroutine([]() -> asio::awaitable<void> {
    // Room for 3 with just two items queued means the refusals of "c" and "d" come from the close
    // and not from a full queue.
    BoundedQueue<std::string> queue(3);
    EXPECT_TRUE(queue.try_push("a"));
    EXPECT_TRUE(co_await queue.push("b"));
    queue.close();
    EXPECT_FALSE(co_await queue.push("c"));
    EXPECT_FALSE(queue.try_push("d"));
    EXPECT_EQ(*co_await queue.pop(), "a");
    EXPECT_EQ(queue.try_pop(), std::optional<std::string>("b"));
    EXPECT_FALSE((co_await queue.pop()).has_value());
  });
}

TEST(BoundedQueue, TryPushRefusesWhenFull) {
  BoundedQueue<int> queue(1);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_FALSE(queue.try_push(2));
  EXPECT_EQ(queue.try_pop(), std::optional<int>(1));
  EXPECT_FALSE(queue.try_pop().has_value());
}

TEST(BoundedQueue, CancelledPopLosesNoItem) {
  run_coroutine([]() -> asio::awaitable<void> {
    BoundedQueue<int> queue(4);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(0));
    // The || operator cancels the side that loses and gives a variant, index 0 for the pop and 1
    // for the timer. The cancelled pop must leave no waiter behind, or the 7 pushed next could be
    // handed to it and lost.
    auto first = co_await (queue.pop() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the pop was cancelled
    EXPECT_TRUE(queue.try_push(7));
    auto item = co_await queue.pop();
    EXPECT_EQ(item, std::optional<int>(7));
  });
}

TEST(BoundedQueue, ProducerAndConsumerOnDifferentThreads) {
  auto queue = std::make_shared<BoundedQueue<int>>(8);
  constexpr int kCount = 20000;
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::atomic<bool> ordered{true};
  asio::io_context producer_io;
  asio::io_context consumer_io;
  asio::co_spawn(
      producer_io,
      [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= kCount; ++i) co_await queue->push(i);
        queue->close();
      },
      asio::detached);
  asio::co_spawn(
      consumer_io,
      [&]() -> asio::awaitable<void> {
        int last = 0;
        while (auto item = co_await queue->pop()) {
          // The items start at 1 and last at 0, so a gap, a repeat or a swap clears the flag.
          if (*item != last + 1) ordered = false;
          last = *item;
          sum += *item;
          ++count;
        }
      },
      asio::detached);
  std::thread producer([&] { producer_io.run(); });
  consumer_io.run();
  producer.join();
  EXPECT_EQ(count.load(), kCount);
  // 1 to 20000 adds up to 200010000; together with the count and the order this shows that no item
  // was lost or doubled.
  EXPECT_EQ(sum.load(), static_cast<long long>(kCount) * (kCount + 1) / 2);
  EXPECT_TRUE(ordered.load());
}

TEST(Watch, WaiterWakesOnChangeAndOnSenderGone) {
  asio::io_context io;
  auto sender = std::make_unique<WatchSender<bool>>(false);
  WatchReceiver<bool> receiver = sender->subscribe();
  std::vector<bool> answers;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answers.push_back(co_await receiver.changed());
        EXPECT_TRUE(receiver.borrow());
        // Marks true as seen, so the second wait has nothing pending and ends when the sender
        // goes, with false.
        receiver.mark_seen();
        answers.push_back(co_await receiver.changed());
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Lets the receiver reach its first wait, so the send has to wake it; the yield after the
        // send does the same for the second wait.
        co_await yield_once();
        sender->send(true);
        co_await yield_once();
        sender.reset();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_TRUE(receiver.sender_gone());
}

TEST(Watch, ChangeBeforeTheWaitIsNotMissed) {
  run_coroutine([]() -> asio::awaitable<void> {
    WatchSender<int> sender(0);
    WatchReceiver<int> receiver = sender.subscribe();
    EXPECT_FALSE(receiver.has_changed());
    sender.send(5);
    // Copied after the send and before mark_seen(), so the copy carries the change as still
    // unseen.
    WatchReceiver<int> copy = receiver;
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_TRUE(co_await receiver.changed());
    receiver.mark_seen();
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_TRUE(copy.has_changed());  // copies keep their own position
    EXPECT_EQ(copy.borrow(), 5);
  });
}

TEST(Watch, CancelledWaitLeavesTheChangeUnseen) {
  run_coroutine([]() -> asio::awaitable<void> {
    WatchSender<bool> sender(false);
    WatchReceiver<bool> receiver = sender.subscribe();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(0));
    auto first = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    sender.send(true);
    EXPECT_TRUE(co_await receiver.changed());
  });
}

TEST(Watch, SenderOnAnotherThreadWakesTheWaiter) {
  WatchSender<bool> sender(false);
  WatchReceiver<bool> receiver = sender.subscribe();
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await receiver.changed(); }, asio::detached);
  std::thread other([&] {
    // Gives the waiter time to suspend first. If it has not, changed() finds the change pending,
    // so the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sender.send(true);
  });
  io.run();
  other.join();
  EXPECT_TRUE(woke);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissed) {
  BroadcastChannel<int> channel(2);
  auto receiver = channel.subscribe();
  // send() returns the number of receivers. With room for 2, the messages 0 to 4 push out 0, 1 and
  // 2, so the receiver is first told of 3 skipped and then goes on with 3 and 4.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(channel.send(i), 1u);
  auto lagged = receiver.try_receive();
  ASSERT_EQ(lagged.kind, BroadcastReceived<int>::Kind::lagged);
  EXPECT_EQ(lagged.skipped, 3u);
  auto third = receiver.try_receive();
  ASSERT_EQ(third.kind, BroadcastReceived<int>::Kind::message);
  EXPECT_EQ(*third.value, 3);
  EXPECT_EQ(*receiver.try_receive().value, 4);
  EXPECT_EQ(receiver.try_receive().kind, BroadcastReceived<int>::Kind::empty);
}

TEST(Broadcast, EveryReceiverGetsEveryMessageSentAfterItSubscribed) {
  asio::io_context io;
  BroadcastChannel<std::string> channel(16);
  EXPECT_EQ(channel.send("before anybody listened"), 0u);
  std::vector<std::string> first_seen;
  std::vector<std::string> second_seen;
  // The receiver is taken by value so that it lives in the coroutine's frame; the vector is a
  // reference and must outlast io.run().
  auto listen = [&](BroadcastReceiver<std::string> receiver, std::vector<std::string> &seen) -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await receiver.receive();
      if (got.kind == BroadcastReceived<std::string>::Kind::closed) break;
      EXPECT_EQ(got.kind, BroadcastReceived<std::string>::Kind::message);
      seen.push_back(*got.value);
    }
  };
  // subscribe() runs here, before either coroutine starts, so both receivers already exist when
  // "one" is sent.
  asio::co_spawn(io, listen(channel.subscribe(), first_seen), asio::detached);
  asio::co_spawn(io, listen(channel.subscribe(), second_seen), asio::detached);
  EXPECT_EQ(channel.receiver_count(), 2u);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await yield_once();
        channel.send("one");
        co_await yield_once();
        channel.send("two");
        // Closing right after "two" must not swallow it: both listeners still get it before they
        // see closed.
        channel.close();
        EXPECT_EQ(channel.send("after close"), 0u);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first_seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(second_seen, first_seen);
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(BodyStreams, MemoryBodyYieldsItsPiecesThenEnds) {
  run_coroutine([]() -> asio::awaitable<void> {
    MemoryBody body({std::string("ab"), fail("broken")});
    auto first = co_await body.next();
    EXPECT_TRUE(first && first->ok() && first->value() == "ab");
    auto second = co_await body.next();
    // An error is a piece like the others and does not stand for the end, which is the nullopt
    // after it.
    EXPECT_TRUE(second && !second->ok() && second->error() == "broken");
    EXPECT_FALSE((co_await body.next()).has_value());
  });
}

TEST(BodyStreams, DroppingAQueuedBodyStopsItsProducer) {
  asio::io_context io;
  auto queue = std::make_shared<BoundedQueue<BodyChunk>>(1);
  auto body = std::make_unique<QueuedBody>(queue);
  int pushed = 0;
  bool refused = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // A refused push is this loop's one way out, so dropping the body has to close the queue
          // that the producer still holds.
          if (!co_await queue->push(BodyChunk(std::string("x")))) {
            refused = true;
            co_return;
          }
          ++pushed;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto piece = co_await body->next();
        EXPECT_TRUE(piece && piece->ok());
        // Gives the producer a turn to fill the single slot again, so the drop can meet a push
        // that is waiting.
        co_await yield_once();
        body.reset();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(refused);
  EXPECT_GE(pushed, 1);
}

}  // namespace
}  // namespace tessary::net
