/*
 * Lets coroutines wait for a change in mutex-guarded state without blocking their thread, and
 * supplies two helpers for bodies read in pieces. A waiter is stored under a ticket in a shared
 * table, and either a notification or a cancellation removes it; whichever comes first resumes it,
 * through a post to its own executor. Body readers pull pieces until an empty optional marks the
 * end.
 */
#include "net/async_streams.hpp"

#include <map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::net {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

// The suspended coroutines of one condition, by ticket. Shared with the cancellation
// handlers, which may outlive the condition.
struct AsyncCondition::Waiters {
  struct Waiter {
    asio::any_io_executor executor;  // the waiting coroutine's
    Handler handler;
  };
  std::mutex mutex;
  std::uint64_t next_ticket = 0;
  std::map<std::uint64_t, Waiter> pending;
};

namespace {

// Resumes a waiter on its own executor, never inside the caller.
void resume(AsyncCondition::Waiters::Waiter waiter, boost::system::error_code ec) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace

AsyncCondition::AsyncCondition() : waiters_(std::make_shared<Waiters>()) {}

AsyncCondition::~AsyncCondition() = default;

// Call with the lock held; it is held again on normal return. Other coroutines may run before the
// relock, so the caller must test its condition again.
asio::awaitable<void> AsyncCondition::wait(std::unique_lock<std::mutex> &lock) {
  std::shared_ptr<Waiters> waiters = waiters_;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initiate = [&lock, waiters, executor](Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard guard(waiters->mutex);
      const std::uint64_t ticket = waiters->next_ticket++;
      if (slot.is_connected()) {
        // The weak pointer keeps a late cancellation from touching a destroyed table, and a ticket
        // no longer found means a notification already took the waiter.
        slot.assign([weak = std::weak_ptr<Waiters>(waiters), ticket](asio::cancellation_type) {
          auto owner = weak.lock();
          if (!owner) return;
          std::unique_lock inner(owner->mutex);
          auto found = owner->pending.find(ticket);
          if (found == owner->pending.end()) return;
          Waiters::Waiter cancelled = std::move(found->second);
          owner->pending.erase(found);
          inner.unlock();
          resume(std::move(cancelled), asio::error::operation_aborted);
        });
      }
      waiters->pending.emplace(ticket, Waiters::Waiter{executor, std::move(handler)});
    }
    // Registered before the state's mutex is released: a change made after this point
    // is followed by a notify_all that finds this waiter.
    lock.unlock();
  };
  // A cancelled wait throws here, so the relock below is skipped and the caller's lock stays
  // released.
  co_await asio::async_initiate<const asio::use_awaitable_t<> &, void(boost::system::error_code)>(std::move(initiate),
                                                                                                  asio::use_awaitable);
  lock.lock();
}

void AsyncCondition::notify_all() {
  std::map<std::uint64_t, Waiters::Waiter> woken;
  {
    std::lock_guard guard(waiters_->mutex);
    // Swapping takes just the waiters present now; later ones wait for the next notification.
    woken.swap(waiters_->pending);
  }
  for (auto &[ticket, waiter] : woken) resume(std::move(waiter), {});
}

asio::awaitable<std::optional<std::string>> read_body_capped(BodyStream &body, std::size_t limit) {
  std::string out;
  while (auto piece = co_await body.next()) {
    // The subtraction cannot wrap, since accepted pieces keep the total within the limit: with
    // limit 10 and 7 bytes held, 3 more fit and 4 give nullopt, as a failed piece does.
    if (!piece->ok() || (*piece)->size() > limit - out.size()) co_return std::nullopt;
    out += **piece;
  }
  co_return out;
}

asio::awaitable<std::optional<BodyChunk>> MemoryBody::next() {
  if (position_ >= chunks_.size()) co_return std::nullopt;
  // Moves the piece out, so each is delivered once.
  co_return std::move(chunks_[position_++]);
}

}  // namespace tessary::net
