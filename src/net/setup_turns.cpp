#include "net/setup_turns.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::net {

namespace asio = boost::asio;

namespace {

using TurnHandler = asio::any_completion_handler<void()>;

// The turns of one io_context. Its threads (one, for the gateway's) take turns under the
// mutex.
class SetupTurns final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit SetupTurns(asio::execution_context &context) : service(context) {}

  // A turn now, when nobody waits and the pass has one left.
  bool take_now(const asio::any_io_executor &executor, std::size_t per_pass) {
    std::lock_guard lock(mutex_);
    per_pass_ = per_pass;
    if (!waiting_.empty() || taken_ >= per_pass_) return false;
    ++taken_;
    mark_pass_locked(executor);
    return true;
  }

  void wait(asio::any_io_executor executor, TurnHandler handler) {
    std::lock_guard lock(mutex_);
    mark_pass_locked(executor);
    waiting_.push_back({std::move(executor), std::move(handler)});
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    TurnHandler handler;
  };

  // The pass ends once what is ready now has run.
  void mark_pass_locked(const asio::any_io_executor &executor) {
    if (marked_) return;
    marked_ = true;
    asio::post(executor, [this, executor] { end_pass(executor); });
  }

  // A new pass: the first of those waiting take its turns; they run after what became
  // ready before them, and the pass ends after them.
  void end_pass(const asio::any_io_executor &executor) {
    std::lock_guard lock(mutex_);
    marked_ = false;
    taken_ = 0;
    while (!waiting_.empty() && taken_ < per_pass_) {
      Waiter next = std::move(waiting_.front());
      waiting_.pop_front();
      ++taken_;
      asio::post(next.executor, std::move(next.handler));
    }
    if (taken_ != 0) mark_pass_locked(executor);
  }

  // The waiting coroutines go with the context, while its executors still exist.
  void shutdown() override {
    std::deque<Waiter> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(waiting_);
    }
  }

  std::mutex mutex_;
  std::deque<Waiter> waiting_;
  std::size_t per_pass_ = 1;
  std::size_t taken_ = 0;
  bool marked_ = false;
};

asio::execution_context::id SetupTurns::id;

}  // namespace

asio::awaitable<void> take_setup_turn(std::size_t per_pass) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  SetupTurns &turns = asio::use_service<SetupTurns>(asio::query(executor, asio::execution::context));
  per_pass = std::max<std::size_t>(per_pass, 1);
  if (turns.take_now(executor, per_pass)) co_return;
  auto initiate = [&turns, executor](TurnHandler handler) { turns.wait(executor, std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<> &, void()>(std::move(initiate), asio::use_awaitable);
}

}  // namespace tessary::net
