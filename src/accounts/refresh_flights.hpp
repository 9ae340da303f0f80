#pragma once
// One credential refresh per account at a time. Identity services rotate refresh
// tokens: a second refresh that starts before the first one's result is stored sends a
// token that is already spent, is refused, and would mark a working account as needing
// a new sign-in. So a caller that finds a refresh of its account under way waits for it
// and takes its result instead of starting its own.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tessary::accounts {

class RefreshFlights {
 public:
  using Refresh = std::function<boost::asio::awaitable<Result<std::string>>()>;

  // Runs `refresh` for `key` when no refresh of that key is under way; otherwise waits
  // for the running one, at most `limit`, and answers its result. A refresh that is
  // abandoned (its coroutine destroyed) releases its waiters with a failure. Callers
  // must run on a single-threaded io_context or a strand.
  boost::asio::awaitable<Result<std::string>> run(const std::string &key, const Refresh &refresh,
                                                  std::chrono::milliseconds limit);

  // How many refreshes started since construction (for diagnostics and tests).
  std::uint64_t started() const;

  struct Flight;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::uint64_t started_ = 0;
};

}  // namespace tessary::accounts
