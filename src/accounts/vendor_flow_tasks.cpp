/*
 * Implements a coroutine wait that can be ended for good: the waker posts its work to the timer's
 * executor, where it sets the flag that `wait` checks before and after sleeping.
 */
#include "accounts/vendor_flow_tasks.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::accounts {

namespace asio = boost::asio;

std::function<void()> FlowTimer::waker() {
  std::weak_ptr<FlowTimer> weak = weak_from_this();
  asio::any_io_executor executor = timer_.get_executor();
  return [weak, executor] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) {
        alive->ended_ = true;
        alive->timer_.cancel();
      }
    });
  };
}

asio::awaitable<bool> FlowTimer::wait(std::chrono::steady_clock::duration duration) {
  if (ended_) co_return false;
  timer_.expires_after(duration);
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The flag catches a timer that had already expired, its completion queued without an error,
  // when the waker's cancel ran.
  co_return !ec && !ended_;
}

}  // namespace tessary::accounts
