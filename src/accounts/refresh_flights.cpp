/*
 * Merges concurrent refreshes of one key. The first caller of run becomes the leader and puts a
 * Flight in the map; later callers find it and wait for its result under their own time limit.
 * When the leader ends, Landing removes the Flight, so the next call starts a new refresh.
 */
#include "accounts/refresh_flights.hpp"

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/accounts_messages.hpp"
#include "net/async_streams.hpp"

namespace tessary::accounts {

namespace asio = boost::asio;

struct RefreshFlights::Flight {
  std::mutex mutex;
  std::optional<Result<std::string>> result;
  net::AsyncCondition finished;

  void finish(Result<std::string> value) {
    {
      std::lock_guard lock(mutex);
      // The first result stays. Landing's destructor calls finish again after a normal end, and
      // its "abandoned" failure is dropped here.
      if (result) return;
      result = std::move(value);
    }
    finished.notify_all();
  }
};

namespace {

asio::awaitable<Result<std::string>> wait_for(std::shared_ptr<RefreshFlights::Flight> flight) {
  std::unique_lock lock(flight->mutex);
  while (!flight->result) co_await flight->finished.wait(lock);
  // Copied, not moved, because several waiters may read the same result.
  co_return *flight->result;
}

}  // namespace

asio::awaitable<Result<std::string>> RefreshFlights::run(const std::string &key, const Refresh &refresh,
                                                         std::chrono::milliseconds limit) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    auto found = flights_.find(key);
    if (found == flights_.end()) {
      flight = std::make_shared<Flight>();
      // Search and insert share one lock, so two callers cannot both become leader.
      flights_.emplace(key, flight);
      leader = true;
      ++started_;
    } else {
      flight = found->second;
    }
  }

  if (!leader) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // A waiter that times out leaves the leader's refresh running.
    auto first = co_await (wait_for(flight) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return fail(std::string(kRefreshWaitedTooLong));
  }

  // Whatever ends the leader (its result, or its coroutine being destroyed), the flight
  // is removed and its waiters are released.
  struct Landing {
    RefreshFlights &owner;
    // Only a reference, so the caller's key must live until the coroutine ends.
    const std::string &key;
    std::shared_ptr<Flight> flight;
    ~Landing() {
      {
        std::lock_guard lock(owner.mutex_);
        auto found = owner.flights_.find(key);
        if (found != owner.flights_.end() && found->second == flight) owner.flights_.erase(found);
      }
      flight->finish(fail(std::string(kAuthRefreshAbandoned)));
    }
  } landing{*this, key, flight};
  Result<std::string> result = co_await refresh();
  flight->finish(result);
  co_return result;
}

std::uint64_t RefreshFlights::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace tessary::accounts
