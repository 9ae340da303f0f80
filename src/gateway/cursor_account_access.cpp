/*
 * Adapts the account store to the CursorAccess interface, so that the request path can check
 * tokens, list models and make calls without knowing the store. Each method forwards to the
 * accounts functions with the same shared stores.
 */
#include "gateway/cursor_account_access.hpp"

#include "accounts/cursor_service.hpp"
#include "accounts/subscription_stores.hpp"

namespace tessary::gateway {
namespace {

class StoreCursorAccess final : public CursorAccess {
 public:
  // The stores must not be null, as they are dereferenced here. owner_ is declared before stores_
  // and so is initialized first; swapping them would bind the reference through an empty pointer.
  explicit StoreCursorAccess(std::shared_ptr<accounts::SubscriptionStores> stores)
      : owner_(std::move(stores)), stores_(*owner_) {}

  Result<std::string> check_cursor_token(const std::string &account_id) override {
    return accounts::check_cursor_token(stores_, account_id);
  }
  // Taken by value so the coroutine frame owns the id across suspension.
  boost::asio::awaitable<Result<nlohmann::json>> fetch_cursor_models(std::string account_id) override {
    co_return co_await accounts::fetch_cursor_models(stores_, std::move(account_id));
  }
  boost::asio::awaitable<Result<nlohmann::json>> cursor_rpc(std::string token, std::string rpc_path,
                                                            nlohmann::json body) override {
    co_return co_await accounts::cursor_rpc(stores_, std::move(token), std::move(rpc_path), std::move(body));
  }
  nlohmann::json cursor_models_view(const nlohmann::json &models) override {
    return accounts::cursor_models_view(models);
  }
  // A value exists only in a test run; its presence switches the URL rules in
  // check_cursor_agent_url.
  std::optional<std::string> test_service_url() const override {
    if (!stores_.test_run) return std::nullopt;
    return stores_.endpoints.cursor_api;
  }
  bool no_proxy() const override { return !stores_.clients.cursor.options().use_proxy; }

 private:
  std::shared_ptr<accounts::SubscriptionStores> owner_;
  accounts::SubscriptionStores &stores_;
};

}  // namespace

std::shared_ptr<CursorAccess> make_cursor_access(std::shared_ptr<accounts::SubscriptionStores> stores) {
  return std::make_shared<StoreCursorAccess>(std::move(stores));
}

}  // namespace tessary::gateway
