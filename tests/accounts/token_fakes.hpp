#pragma once
// Helpers the account tests share: unsigned tokens with chosen claims, a JSON reply for
// the fake services, and one credential refresh run to its end.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "accounts/credentials.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "support/fake_http_server.hpp"

namespace tessary::accounts::token_fakes {

// A token with `claims` and no signature algorithm.
inline std::string jwt(const nlohmann::json &claims) {
  return base::encode_base64url(R"({"alg":"none"})") + "." + base::encode_base64url(claims.dump()) + ".sig";
}

// An ID token with `claims` whose signature is not a real one.
inline std::string id_token(const nlohmann::json &claims) {
  return base::encode_base64url(R"({"alg":"RS256"})") + "." + base::encode_base64url(claims.dump()) + ".sig";
}

inline tessary::testing::ScriptedResponse json_reply(const nlohmann::json &body, int status = 200) {
  return {status, {{"content-type", "application/json"}}, {base::wire_json(body)}};
}

// ensure_fresh_credentials for `id`, run on a fresh io_context.
inline Result<std::string> run_fresh(SubscriptionStores &stores, const std::string &id) {
  boost::asio::io_context context(1);
  std::optional<Result<std::string>> out;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out = co_await ensure_fresh_credentials(stores, id); },
      boost::asio::detached);
  context.run();
  return std::move(*out);
}

}  // namespace tessary::accounts::token_fakes
