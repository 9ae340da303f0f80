#include "accounts/vendor_flow_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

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
  co_return !ec && !ended_;
}

bool flow_is_waiting(SignInFlows &flows, std::string_view kind, const std::string &id) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  return it != flows.by_kind.end() && it->second.id == id && it->second.status == "waiting";
}

void fail_waiting_flow(SignInFlows &flows, std::string_view kind, const std::string &id, const std::string &message) {
  std::lock_guard lock(flows.mutex);
  auto it = flows.by_kind.find(kind);
  if (it == flows.by_kind.end() || it->second.id != id || it->second.status != "waiting") return;
  it->second.status = "failed";
  it->second.error = message;
  flows.changed.notify_all();
}

}  // namespace tessary::accounts
