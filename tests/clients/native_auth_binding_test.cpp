#include "clients/native_auth_binding.hpp"

#include <gtest/gtest.h>

#include "clients/clients_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

const json kBinding = {{"connectionId", "sub"}, {"accountId", "chatgpt-a"}};

TEST(ReadNativeAuthBinding, MissingNullOrInvalidBindingsAreRefused) {
  const auto valid = [](const json &b) { return b.is_object() && b.contains("accountId"); };
  store::Provider connection;
  struct Case {
    std::optional<json> member;
    const char *message;  // nullptr: accepted
  } cases[] = {
      {std::nullopt, kNativeAuthReselectSubscription},
      {json(), kNativeAuthReselectSubscription},
      {json("text"), kNativeAuthBindingInvalid},
      {kBinding, nullptr},
  };
  for (const auto &c : cases) {
    connection.extras.clear();
    if (c.member) connection.extras["nativeAuthBinding"] = *c.member;
    auto binding = read_native_auth_binding(connection, valid);
    if (c.message == nullptr) {
      ASSERT_TRUE(binding.ok()) << binding.error();
      EXPECT_EQ(*binding, kBinding);
    } else {
      ASSERT_FALSE(binding.ok());
      EXPECT_EQ(binding.error(), c.message);
    }
  }
}

class CodexNativeAuthSync : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = dir("data");
    write_file(root_ / "settings.json", R"({"clientRoutes":{"codex":{"providerId":"sub"}},
      "connections":[{"id":"other","subscriptionAccountId":"chatgpt-b"},
                     {"id":"sub","subscriptionAccountId":"chatgpt-a","nativeAuthBinding":{"old":true}},
                     {"id":"plain"}]})");
    auto loaded = store::load_settings(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    state_ = std::make_unique<store::SettingsState>(root_, std::move(loaded).value());
  }

  const store::Provider &connection(const std::string &id) const {
    for (const auto &p : state_->settings.connections)
      if (p.id == id) return p;
    throw std::runtime_error("no connection " + id);
  }
  json stored_connection(const std::string &id) const {
    const json document = json::parse(read_file(root_ / "settings.json"));
    for (const auto &p : document["connections"])
      if (p["id"] == id) return p;
    return json();
  }

  CodexNativeAuth accounts(bool logged_in, Result<std::optional<json>> binding) {
    return CodexNativeAuth{[this, logged_in](std::string_view account) {
                             asked_.emplace_back(account);
                             return logged_in;
                           },
                           [binding](const store::Provider &) { return binding; }};
  }

  fs::path root_;
  std::unique_ptr<store::SettingsState> state_;
  std::vector<std::string> asked_;
};

TEST_F(CodexNativeAuthSync, BindingIsRemovedWhileCodexIsLoggedInToTheAccount) {
  ASSERT_TRUE(sync_codex_native_auth_binding(*state_, accounts(true, std::optional<json>(kBinding))).ok());
  EXPECT_EQ(asked_, std::vector<std::string>{"chatgpt-a"});
  EXPECT_FALSE(connection("sub").extras.contains("nativeAuthBinding"));
  EXPECT_FALSE(stored_connection("sub").contains("nativeAuthBinding"));
}

TEST_F(CodexNativeAuthSync, BindingIsRebuiltOtherwiseAndSavedOnlyWhenItChanged) {
  ASSERT_TRUE(sync_codex_native_auth_binding(*state_, accounts(false, std::optional<json>(kBinding))).ok());
  EXPECT_EQ(stored_connection("sub")["nativeAuthBinding"], kBinding);
  const std::string saved = read_file(root_ / "settings.json");

  // Unchanged: the file is not written (an outside edit would otherwise be refused).
  write_file(root_ / "settings.json", saved + " ");
  EXPECT_TRUE(sync_codex_native_auth_binding(*state_, accounts(false, std::optional<json>(kBinding))).ok());
  // No client-native authentication for the kind: left as it is.
  EXPECT_TRUE(sync_codex_native_auth_binding(*state_, accounts(false, std::optional<json>())).ok());
  EXPECT_EQ(read_file(root_ / "settings.json"), saved + " ");
}

TEST_F(CodexNativeAuthSync, FailuresAreReturnedAndMemoryKeepsWhatTheFileHolds) {
  auto failed = sync_codex_native_auth_binding(*state_, accounts(false, fail("订阅账号不可用")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "订阅账号不可用");
  EXPECT_EQ(connection("sub").extras.at("nativeAuthBinding"), json({{"old", true}}));

  write_file(root_ / "settings.json", read_file(root_ / "settings.json") + "\n");  // edited outside
  auto refused = sync_codex_native_auth_binding(*state_, accounts(false, std::optional<json>(kBinding)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(connection("sub").extras.at("nativeAuthBinding"), json({{"old", true}}));
}

TEST_F(CodexNativeAuthSync, NoRouteOrNoSubscriptionMeansNothingToDo) {
  for (const json &route :
       {json(), json({{"codex", {{"providerId", "missing"}}}}), json({{"codex", {{"providerId", "plain"}}}}),
        json({{"claude", {{"providerId", "sub"}}}})}) {
    if (route.is_null())
      state_->settings.extras.erase("clientRoutes");
    else
      state_->settings.extras["clientRoutes"] = route;
    EXPECT_TRUE(sync_codex_native_auth_binding(*state_, accounts(true, std::optional<json>(kBinding))).ok());
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(connection("sub").extras.at("nativeAuthBinding"), json({{"old", true}}));
}

}  // namespace
}  // namespace tessary::clients
