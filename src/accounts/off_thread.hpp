#pragma once
// Bridges between coroutines and blocking code. Blocking work (a vendor tool run to its
// end) is done on a thread of its own while the calling coroutine waits, so the
// single-threaded io_context keeps serving. When the coroutine is dropped, the work is
// asked to stop and the thread is joined.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::accounts {

template <class T>
boost::asio::awaitable<T> run_off_thread(std::function<T(std::stop_token)> work) {
  namespace asio = boost::asio;
  struct State {
    explicit State(const asio::any_io_executor &executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<T> out;
    std::jthread worker;  // declared last: stopped and joined before the rest goes
  };
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  std::weak_ptr<State> weak = state;
  state->worker = std::jthread([weak, executor, work = std::move(work)](std::stop_token stop) mutable {
    T value = work(stop);
    asio::post(executor, [weak, value = std::move(value)]() mutable {
      if (auto alive = weak.lock()) {
        alive->out = std::move(value);
        alive->timer.cancel();
      }
    });
  });
  while (!state->out) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*state->out);
}

// The other way round: runs `task` to its end on an event loop of the calling thread,
// for a caller that may block while it waits. Nothing when the loop ended without an
// answer.
template <class T>
std::optional<T> run_to_end_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context io(1);
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
  io.run();
  return out;
}

}  // namespace tessary::accounts
