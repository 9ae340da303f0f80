/*
 * Runs sign-in coroutines on one private event-loop thread. The constructor fills the context and
 * starts the thread, `begin` posts a coroutine there and blocks for its result, and the destructor
 * ends the loop before the members go.
 */
#include "core/sign_in_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/copilot_sign_in.hpp"
#include "accounts/cursor_sign_in.hpp"

namespace tessary::core {

namespace asio = boost::asio;

// The context is built from the members, because the parameters have already been moved from by
// then.
SignInRuntime::SignInRuntime(std::shared_ptr<accounts::SubscriptionStores> stores,
                             std::shared_ptr<accounts::SignInFlows> flows,
                             std::function<std::optional<std::filesystem::path>()> official_cli)
    : stores_(std::move(stores)),
      flows_(std::move(flows)),
      context_{*stores_, *flows_, {}, std::move(official_cli), {}},
      work_(asio::make_work_guard(io_)) {
  // Set here because `io_` is constructed after the context.
  context_.executor = io_.get_executor();
  context_.vendor_branches[accounts::SignInBranch::kCopilot] = [this](std::string account_id) {
    return accounts::start_copilot_sign_in(context_, std::move(account_id));
  };
  context_.vendor_branches[accounts::SignInBranch::kCursor] = [this](std::string account_id) {
    return accounts::start_cursor_sign_in(context_, std::move(account_id));
  };
  // Started last, once the context is complete. The work guard keeps `run` from returning while
  // the loop is idle.
  thread_ = std::thread([this] { io_.run(); });
}

SignInRuntime::~SignInRuntime() {
  accounts::cancel_pending_sign_ins(*flows_);
  work_.reset();
  // Stopping makes `run` return even with tasks pending, so the join ends; destroying a joinable
  // thread would terminate the process.
  io_.stop();
  thread_.join();
}

Status SignInRuntime::begin(const std::string &platform, const std::string &account_id) {
  auto started =
      asio::co_spawn(io_, accounts::begin_subscription_sign_in(context_, platform, account_id), asio::use_future);
  // Blocks the calling thread. Called on the loop's own thread it would wait for ever, since no
  // other thread runs the loop.
  return started.get();
}

}  // namespace tessary::core
