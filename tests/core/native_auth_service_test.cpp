/*
 * Checks that a native auth request is served only while settings.json still holds the connection
 * it was issued for. The table test writes one settings text per case, looks the connection up
 * with a fixed requested binding, and compares both the outcome and the file afterwards. The last
 * test goes through answer_native_auth_token with bindings that cannot be parsed.
 */
#include "core/native_auth_service.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "core/core_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SubscriptionConnectionLookup : public testing::TempHome {};

// Serves both as the request's binding and as the binding stored in the matching connection; the
// failing cases vary a copy of it in one field.
const json kRecorded = {{"connectionId", "sub"},
                        {"accountId", "chatgpt-a"},
                        {"baseUrl", "https://api.example/v1"},
                        {"headers", {{"x-client", "one"}}}};

// Without a binding the nativeAuthBinding key is left out altogether, which is a different case
// from a key holding a damaged value.
json connection(const std::string &account, const std::optional<json> &binding) {
  json c = {{"id", "sub"}, {"displayName", "S"}, {"subscriptionAccountId", account}};
  if (binding) c["nativeAuthBinding"] = *binding;
  return c;
}

TEST_F(SubscriptionConnectionLookup, OnlyTheUnchangedConnectionIsServed) {
  const fs::path root = dir("root");
  const accounts::NativeAuthBinding requested = accounts::binding_from_value(kRecorded).value();
  json other_header = kRecorded;
  other_header["headers"]["x-client"] = "two";
  json other_binding_account = kRecorded;
  other_binding_account["accountId"] = "chatgpt-b";
  struct Case {
    const char *name;
    std::optional<std::string> settings;  // nothing: no file
    std::optional<std::string> error;     // nothing: served
  };
  auto with = [](const json &c) { return base::stored_json({{"connections", json::array({c})}}); };
  // The account is compared as well as the binding: "switched account" keeps the recorded binding
  // and changes only subscriptionAccountId, while "one header differs" keeps the account and
  // changes one header value. The truncated text stops after 20 characters, in the middle of the
  // JSON.
  const std::vector<Case> cases = {
      {"served", with(connection("chatgpt-a", kRecorded)), std::nullopt},
      {"no settings", std::nullopt, kSubscriptionConfigMissing},
      {"truncated", with(connection("chatgpt-a", kRecorded)).substr(0, 20), "订阅配置损坏，原文件已保留"},
      {"deleted", base::stored_json({{"connections", json::array()}}), kSubscriptionConnectionRemoved},
      {"never wired", with(connection("chatgpt-a", std::nullopt)), "请重新选择订阅连接以启用原生认证"},
      {"damaged binding", with(connection("chatgpt-a", json{{"baseUrl", 1}})), "原生认证绑定无效"},
      {"switched account", with(connection("chatgpt-b", kRecorded)), kSubscriptionConnectionChanged},
      {"one header differs", with(connection("chatgpt-a", other_header)), kSubscriptionConnectionChanged},
      {"rewired to another account", with(connection("chatgpt-b", other_binding_account)),
       kSubscriptionConnectionChanged},
  };
  for (const Case &c : cases) {
    // Cases share one root, so the previous file has to go, or "no settings" would read its
    // predecessor's.
    fs::remove(root / "settings.json");
    if (c.settings) testing::write_file(root / "settings.json", *c.settings);
    auto found = load_subscription_connection(root, requested);
    if (!c.error) {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
      EXPECT_EQ(found->id, "sub");
    } else {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error(), *c.error) << c.name;
    }
    // Nothing is written back.
    if (c.settings) {
      // Matters most for the truncated case, whose message promises that the damaged original was
      // kept.
      EXPECT_EQ(testing::read_file(root / "settings.json"), *c.settings) << c.name;
    }
  }
}

TEST_F(SubscriptionConnectionLookup, InvalidRequestBindingIsAnsweredAsSuch) {
  // The first argument is null, so the binding must be rejected before anything needs it. The
  // refusal comes back as an object with an error key, not as a failed result.
  EXPECT_EQ(answer_native_auth_token(nullptr, dir("root"), json{{"connectionId", "sub"}}),
            json({{"error", "原生认证绑定无效"}}));
  EXPECT_EQ(answer_native_auth_token(nullptr, dir("root"), nullptr), json({{"error", "原生认证绑定无效"}}));
}

}  // namespace
}  // namespace tessary::core
