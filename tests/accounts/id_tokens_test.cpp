// Id-token verification against a key set made in the test.
#include "accounts/id_tokens.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "accounts/signing_keys.hpp"
#include "base/base64.hpp"
#include "support/fixed_clock.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;
using testing::SigningKey;

using tessary::testing::kNow;
// Both the claims and the expectations passed to the verifier use this value, so the unmodified
// token passes the issuer check.
const std::string kIssuer = "http://127.0.0.1:4100";

// The static keeps one key pair for the whole process: tokens are signed with the same key that
// key_set publishes. A key built anew per call would make the good tokens fail, as the case with
// another key under "rsa-1" shows.
const SigningKey &rsa_key() {
  static const SigningKey key = SigningKey::rsa("rsa-1");
  return key;
}
const SigningKey &ec_key() {
  static const SigningKey key = SigningKey::p256("ec-1");
  return key;
}

// Publishes both keys together, so the kid in the token header decides which one checks the
// signature.
json key_set() { return {{"keys", json::array({rsa_key().jwk(), ec_key().jwk()})}}; }

// The accepted baseline: exp lies an hour ahead and nbf ten seconds back. The cases below each
// start from it and change one thing, so a refusal can be traced to that change.
json claims() {
  return {{"iss", kIssuer},     {"aud", json::array({"client-1"})},
          {"sub", "user-1"},    {"email", "a@example.com"},
          {"nonce", "nonce-1"}, {"exp", kNow + 3600},
          {"nbf", kNow - 10},   {std::string(kOpenAiAuthClaim), {{"chatgpt_account_id", "acct-1"}}}};
}

// Holds the expected issuer, client, nonce and clock fixed; a test varies the token or the key set
// instead.
Result<IdTokenClaims> verify(const std::string &token, const json &keys = key_set()) {
  return verify_id_token(token, keys, {kIssuer, "client-1", "nonce-1", kNow});
}

TEST(IdTokens, SignedTokensOfBothAlgorithmsGiveTheirClaims) {
  for (const SigningKey *key : {&rsa_key(), &ec_key()}) {
    auto verified = verify(key->sign(claims()));
    ASSERT_TRUE(verified.ok()) << verified.error();
    EXPECT_EQ(verified->subject, "user-1");
    EXPECT_EQ(verified->email, "a@example.com");
    EXPECT_EQ(verified->chatgpt_account_id, "acct-1");
  }
}

TEST(IdTokens, EachFailedCheckGivesItsMessage) {
  const std::string refused = "账号身份签名、有效期或所属应用验证失败";
  // The token is a function, so signing happens inside the loop, one case at a time.
  struct Case {
    const char *name;
    std::function<std::string()> token;
    std::string message;  // empty: accepted
  };
  // A null value removes the claim instead of storing null, which is how the "no exp" and "no
  // email" cases are made. The changed claims are signed afterwards, so the signature itself stays
  // valid.
  auto with = [](const char *key, json value) {
    json c = claims();
    if (value.is_null())
      c.erase(key);
    else
      c[key] = std::move(value);
    return rsa_key().sign(c);
  };
  // The time cases pin a leeway of 60 seconds, inclusive on both sides: exp at kNow - 60 and nbf
  // at kNow + 60 pass, one second further is refused.
  const std::vector<Case> cases = {
      {"hs256",
       [] {
         return rsa_key().sign(claims(), {{"alg", "HS256"}});
       },
       kIdTokenAlgorithmUnsupported},
      {"none",
       [] {
         return rsa_key().sign(claims(), {{"alg", "none"}});
       },
       kIdTokenAlgorithmUnsupported},
      {"no kid",
       [] {
         return rsa_key().sign(claims(), {{"kid", ""}});
       },
       kIdTokenKeyIdMissing},
      {"unknown kid",
       [] {
         return rsa_key().sign(claims(), {{"kid", "other"}});
       },
       kIdTokenKeyMismatch},
      {"rs256 names an ec key",
       [] {
         // The kid is found, but it belongs to the P-256 key while the token is signed as RS256,
         // so the message differs from that of an unknown kid.
         return rsa_key().sign(claims(), {{"kid", "ec-1"}});
       },
       "无效身份签名公钥"},
      {"not a jwt", [] { return std::string("abc.def"); }, "无效身份令牌"},
      {"exp 30 s past", [&] { return with("exp", kNow - 30); }, ""},
      {"exp 60 s past", [&] { return with("exp", kNow - 60); }, ""},
      {"exp 61 s past", [&] { return with("exp", kNow - 61); }, refused},
      {"nbf 60 s ahead", [&] { return with("nbf", kNow + 60); }, ""},
      {"nbf 61 s ahead", [&] { return with("nbf", kNow + 61); }, refused},
      {"no exp", [&] { return with("exp", nullptr); }, refused},
      {"no nbf", [&] { return with("nbf", nullptr); }, refused},
      {"other issuer", [&] { return with("iss", "https://elsewhere.example"); }, refused},
      {"no issuer", [&] { return with("iss", nullptr); }, refused},
      {"audience as text", [&] { return with("aud", "client-1"); }, ""},
      {"other audience", [&] { return with("aud", json::array({"client-2"})); }, refused},
      {"other nonce", [&] { return with("nonce", "nonce-2"); }, kIdTokenAccountMismatch},
      {"no email", [&] { return with("email", nullptr); }, kAccountRegistrationIncomplete},
      {"no account id", [&] { return with(std::string(kOpenAiAuthClaim).c_str(), json::object()); },
       kAccountRegistrationIncomplete},
      {"signed by another key with the same kid",
       [] {
         // The key lookup by kid succeeds here, which leaves the signature as the one thing that
         // can refuse the token.
         static const SigningKey other = SigningKey::rsa("rsa-1");
         return other.sign(claims());
       },
       refused},
      {"payload swapped after signing",
       [] {
         std::string token = rsa_key().sign(claims());
         json changed = claims();
         changed["sub"] = "user-2";
         // Header and signature stay as signed and the middle part is replaced. The first piece
         // keeps its dot and the last piece begins with its own, so the result is still a
         // well-formed token.
         const auto first = token.find('.'), second = token.rfind('.');
         return token.substr(0, first + 1) + base::encode_base64url(changed.dump()) + token.substr(second);
       },
       refused},
  };
  for (const auto &c : cases) {
    auto verified = verify(c.token());
    if (c.message.empty()) {
      EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified.ok()) << c.name;
      EXPECT_EQ(verified.error(), c.message) << c.name;
    }
  }
}

// A document with no "keys" member is reported as a key that was not found, not as a separate
// format error.
TEST(IdTokens, KeySetWithoutKeysMatchesNothing) {
  auto verified = verify(rsa_key().sign(claims()), json::object());
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), kIdTokenKeyMismatch);
}

TEST(IdTokens, UrlSafeBase64RoundTripsAndRefusesPadding) {
  // The explicit length is needed because the third byte is zero; without it the string would end
  // after two bytes.
  const std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(base::encode_base64url(bytes), "-_8AAQ");
  EXPECT_EQ(base::decode_base64url("-_8AAQ"), bytes);
  EXPECT_FALSE(base::decode_base64url("-_8AAQ==").has_value());
  EXPECT_FALSE(base::decode_base64url("+/8AAQ").has_value());
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(base::decode_base64url("A").has_value());
}

}  // namespace
}  // namespace tessary::accounts
