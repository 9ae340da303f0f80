/*
 * Checks a compact JWT against a key set and the caller's expectations, and returns three identity
 * claims. verify_id_token drives the whole path: it splits the text at its dots, decodes the
 * header, finds the JWK by key id, builds an OpenSSL public key from it, checks the signature,
 * then the registered claims, then the nonce. The payload is decoded before the signature is
 * checked, but its claims are consulted only once the signature holds. The helpers report failure
 * as an empty or false result, and verify_id_token turns that into a message.
 */
#include "accounts/id_tokens.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "accounts/accounts_messages.hpp"
#include "base/base64.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

// Gives Key ownership of the OpenSSL object, so the early returns of verify_id_token release it
// too.
struct FreeKey {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// Serves both the header and the payload. JSON that parses but is not an object, such as an array,
// is refused here, so later member lookups start from an object.
std::optional<json> decode_json_part(std::string_view part) {
  std::optional<std::string> bytes = base::decode_base64url(part);
  if (!bytes) return std::nullopt;
  std::optional<json> value = base::try_parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// A base64url member of a JWK, decoded; nothing when absent, empty or malformed.
std::optional<std::string> key_bytes(const json &jwk, std::string_view name) {
  std::optional<std::string> bytes = base::decode_base64url(base::json_text_member(jwk, name));
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Builds a public key from the collected parameters, or returns an empty Key when a step fails.
// The builder stays the caller's to free, and whatever was pushed by reference must still be alive
// during this call.
Key key_from_params(const char *type, OSSL_PARAM_BLD *builder) {
  Key out;
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  if (params != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1)
    out.reset(key);
  // Both free functions accept null, so this cleanup also serves the paths where an allocation
  // failed.
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  return out;
}

// The kty test ties the key to the algorithm named in the token header: an RS256 token whose kid
// leads to an EC key gets an empty Key here.
Key rsa_key(const json &jwk) {
  if (base::json_text_member(jwk, "kty") != "RSA") return {};
  auto n = key_bytes(jwk, "n");
  auto e = key_bytes(jwk, "e");
  if (!n || !e) return {};
  BIGNUM *modulus = BN_bin2bn(reinterpret_cast<const unsigned char *>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM *exponent =
      BN_bin2bn(reinterpret_cast<const unsigned char *>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
  Key out;
  // The builder keeps references to the two BIGNUMs until key_from_params converts it, so they are
  // freed only after that.
  if (modulus != nullptr && exponent != nullptr && builder != nullptr &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent) == 1)
    out = key_from_params("RSA", builder);
  OSSL_PARAM_BLD_free(builder);
  BN_free(modulus);
  BN_free(exponent);
  return out;
}

Key p256_key(const json &jwk) {
  if (base::json_text_member(jwk, "kty") != "EC" || base::json_text_member(jwk, "crv") != "P-256") return {};
  auto x = key_bytes(jwk, "x");
  auto y = key_bytes(jwk, "y");
  // P-256 coordinates are fixed-width, 32 bytes with leading zeros kept; a shorter one would shift
  // the bytes of the point built below.
  if (!x || !y || x->size() != 32 || y->size() != 32) return {};
  // The uncompressed point form: the byte 04, then x, then y, 1 + 32 + 32 = 65 bytes. The builder
  // refers to this string, so it must live until key_from_params returns.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD *builder = OSSL_PARAM_BLD_new();
  Key out;
  if (builder != nullptr && OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    out = key_from_params("EC", builder);
  OSSL_PARAM_BLD_free(builder);
  return out;
}

// A JWS ES256 signature is r and s side by side; the verifier takes DER.
std::optional<std::string> der_from_raw_ecdsa(const std::string &raw) {
  // Two 32-byte halves, r in bytes 0 to 31 and s in bytes 32 to 63.
  if (raw.size() != 64) return std::nullopt;
  const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
  ECDSA_SIG *sig = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM *s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this failure path they are still
  // separate and are freed one by one; afterwards ECDSA_SIG_free releases them with sig.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free must release.
  unsigned char *der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Handles both algorithms, since both hash with SHA-256 and the key type selects the rest. The
// verify call can return negative values for errors as well as 0 for a mismatch, so only exactly 1
// counts as valid.
bool signature_holds(EVP_PKEY *key, std::string_view signed_text, const std::string &signature) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  bool valid = context != nullptr && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char *>(signed_text.data()), signed_text.size()) == 1;
  EVP_MD_CTX_free(context);
  return valid;
}

// A NumericDate claim as whole seconds; nothing when absent, negative or not a number.
std::optional<std::uint64_t> numeric_date(const json &claims, std::string_view name) {
  const json *value = base::json_member(claims, name);
  if (value == nullptr) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading a large one as int64 would change it.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value->is_number_float()) {
    const double v = value->get<double>();
    // Casting a double outside the target's range is undefined; 1.8e19 lies just below 2^64. A
    // fraction is cut off, so 1700000000.9 becomes 1700000000.
    if (!std::isfinite(v) || v < 0 || v >= 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The audience may be one string or an array; array entries that are not strings are skipped.
bool audience_includes(const json &claims, const std::string &client_id) {
  const json &aud = base::json_member_or_null(claims, "aud");
  if (aud.is_string()) return aud.get_ref<const std::string &>() == client_id;
  if (!aud.is_array()) return false;
  for (const json &entry : aud)
    if (entry.is_string() && entry.get_ref<const std::string &>() == client_id) return true;
  return false;
}

// Both exp and nbf are required. With now = 1000 and a leeway of 60, an exp of 940 still holds and
// 939 does not; an nbf of 1060 holds and 1061 does not.
bool registered_claims_hold(const json &claims, const IdTokenExpectations &expected) {
  const auto exp = numeric_date(claims, "exp");
  const auto nbf = numeric_date(claims, "nbf");
  if (!exp || !nbf) return false;
  if (*exp + kIdTokenLeeway < expected.now) return false;
  if (*nbf > expected.now + kIdTokenLeeway) return false;
  const json *iss = base::json_member(claims, "iss");
  if (iss == nullptr || !iss->is_string() || iss->get_ref<const std::string &>() != expected.issuer) return false;
  return audience_includes(claims, expected.client_id);
}

}  // namespace

Result<IdTokenClaims> verify_id_token(std::string_view token, const json &key_set,
                                      const IdTokenExpectations &expected) {
  const std::size_t first = token.find('.');
  // Exactly two dots are accepted. Without a first dot, second becomes npos as well, so a single
  // test covers both cases.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return fail(kIdTokenUndecodable);
  std::optional<json> header = decode_json_part(token.substr(0, first));
  if (!header) return fail(kIdTokenUndecodable);

  const std::string_view alg = base::json_text_member(*header, "alg");
  const bool rsa = alg == "RS256";
  if (!rsa && alg != "ES256") return fail(kIdTokenAlgorithmUnsupported);
  const std::string_view kid = base::json_text_member(*header, "kid");
  if (kid.empty()) return fail(kIdTokenKeyIdMissing);
  const json *jwk = nullptr;
  if (const json *keys = base::json_member(key_set, "keys"); keys != nullptr && keys->is_array()) {
    // The first key with a matching id is used. The pointer refers into key_set, so nothing is
    // copied.
    for (const json &candidate : *keys) {
      if (candidate.is_object() && base::json_text_member(candidate, "kid") == kid) {
        jwk = &candidate;
        break;
      }
    }
  }
  if (jwk == nullptr) return fail(kIdTokenKeyMismatch);
  Key key = rsa ? rsa_key(*jwk) : p256_key(*jwk);
  if (!key) return fail(kIdTokenKeyInvalid);

  // For "aa.bbb.cc", first is 2 and second is 6, so the payload is the 3 characters from position
  // 3.
  std::optional<json> claims = decode_json_part(token.substr(first + 1, second - first - 1));
  std::optional<std::string> signature = base::decode_base64url(token.substr(second + 1));
  if (!claims || !signature) return fail(kIdTokenUndecodable);
  if (!rsa) {
    signature = der_from_raw_ecdsa(*signature);
    if (!signature) return fail(kIdTokenClaimsRefused);
  }
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, not the decoded JSON. It is tested first, and either failure gives the same message.
  if (!signature_holds(key.get(), token.substr(0, second), *signature) || !registered_claims_hold(*claims, expected))
    return fail(kIdTokenClaimsRefused);

  // Ties the token to this one sign-in: a correctly signed token with another nonce, or none, is
  // refused with its own message.
  const json *nonce = base::json_member(*claims, "nonce");
  if (nonce == nullptr || !nonce->is_string() || nonce->get_ref<const std::string &>() != expected.nonce)
    return fail(kIdTokenAccountMismatch);

  IdTokenClaims out;
  out.subject = base::json_text_member(*claims, "sub");
  out.email = base::json_text_member(*claims, "email");
  out.chatgpt_account_id =
      base::json_text_member(base::json_member_or_null(*claims, kOpenAiAuthClaim), "chatgpt_account_id");
  if (out.subject.empty() || out.email.empty() || out.chatgpt_account_id.empty())
    return fail(kAccountRegistrationIncomplete);
  return out;
}

}  // namespace tessary::accounts
