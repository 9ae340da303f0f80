#pragma once
// Pieces the polling tasks of the vendor sign-ins share: a wait between polls that the
// flow's cancellation ends at once, and the end of a flow that is still waiting.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "accounts/sign_in_flows.hpp"

namespace tessary::accounts {

// Lives as long as the task that waits on it; the flow's `wake` holds it weakly.
class FlowTimer : public std::enable_shared_from_this<FlowTimer> {
 public:
  explicit FlowTimer(boost::asio::any_io_executor executor) : timer_(executor) {}
  // For SignInFlow::wake: ends the current wait and every later one. Only posts.
  std::function<void()> waker();
  // True when `duration` elapsed; false once the flow was woken.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration duration);

 private:
  boost::asio::steady_timer timer_;
  bool ended_ = false;  // touched on the executor only
};

}  // namespace tessary::accounts
