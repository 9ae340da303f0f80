#pragma once
// Verification of the id token a ChatGPT sign-in brings back: a JWT signed with RS256 or
// ES256 by a key of the identity service's published key set (JWKS), checked for its
// signature, lifetime, issuer, audience and the sign-in's nonce before any of its claims
// is believed.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::accounts {

// The namespaced claim object that carries the ChatGPT account id.
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

struct IdTokenClaims {
  std::string subject;
  std::string email;
  std::string chatgpt_account_id;
};

struct IdTokenExpectations {
  std::string issuer;
  std::string client_id;  // must be one of the audiences
  std::string nonce;
  std::uint64_t now = 0;  // Unix seconds
};

// Clock skew allowed on `exp` and `nbf`, in seconds.
inline constexpr std::uint64_t kIdTokenLeeway = 60;

// The verified claims, or the message for the first check that failed.
Result<IdTokenClaims> verify_id_token(std::string_view token, const nlohmann::json &key_set,
                                      const IdTokenExpectations &expected);

}  // namespace tessary::accounts
