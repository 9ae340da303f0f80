#pragma once
// The event loop the subscription sign-ins run on. A sign-in outlives the method that
// started it (its callback server, tool run or poll waits for the user), so its tasks
// run on a thread of their own that lasts as long as the application state; the method
// only waits for the start. Ending the runtime cancels whatever sign-in still waits.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "accounts/sign_in_flows.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/result.hpp"

namespace tessary::core {

class SignInRuntime {
 public:
  // The stores and flows are kept alive by the runtime for as long as it runs.
  SignInRuntime(std::shared_ptr<accounts::SubscriptionStores> stores, std::shared_ptr<accounts::SignInFlows> flows,
                std::function<std::optional<std::filesystem::path>()> official_cli);
  ~SignInRuntime();
  SignInRuntime(const SignInRuntime &) = delete;
  SignInRuntime &operator=(const SignInRuntime &) = delete;

  // Starts a sign-in of `platform` (re-signing `account_id` when not empty) and waits
  // until it has started; the caller must not hold the application state's lock.
  Status begin(const std::string &platform, const std::string &account_id);

 private:
  std::shared_ptr<accounts::SubscriptionStores> stores_;
  std::shared_ptr<accounts::SignInFlows> flows_;
  accounts::SignInContext context_;
  // Declared after the context: the tasks left on the loop are destroyed before it.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tessary::core
