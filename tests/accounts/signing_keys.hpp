/*
 * Makes key pairs in memory and turns claims into signed tokens that a verifier can check against
 * the matching JWK. rsa() and p256() create a key, jwk() gives out its public half, and sign()
 * puts the same kid into the header so the two can be matched. Copies of a SigningKey share one
 * EVP_PKEY, which is freed with the last copy.
 */
#pragma once
// Signing keys made fresh for a test, and JWTs signed with them, standing in for an
// identity service's keys.
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/base64.hpp"
#include "base/json_text.hpp"

namespace tessary::accounts::testing {

class SigningKey {
 public:
  // A 2048-bit RSA key (RS256) or a P-256 key (ES256).
  static SigningKey rsa(std::string kid) { return SigningKey(EVP_RSA_gen(2048), std::move(kid), true); }
  static SigningKey p256(std::string kid) { return SigningKey(EVP_EC_gen("P-256"), std::move(kid), false); }

  // The public key as a JWK.
  nlohmann::json jwk() const {
    // RSA numbers are written without padding, so the common exponent 65537 becomes the three
    // bytes 01 00 01, which is AQAB in base64url.
    if (rsa_) return {{"kty", "RSA"}, {"kid", kid_}, {"use", "sig"}, {"n", param("n")}, {"e", param("e")}};
    // P-256 coordinates are always 32 bytes in a JWK. The fixed width keeps a leading zero byte
    // that the minimal form would drop.
    return {{"kty", "EC"},
            {"kid", kid_},
            {"crv", "P-256"},
            {"x", param(OSSL_PKEY_PARAM_EC_PUB_X, 32)},
            {"y", param(OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
  }

  // header.payload.signature with this key's algorithm, unless `header` names another.
  std::string sign(const nlohmann::json &claims, nlohmann::json header = nlohmann::json::object()) const {
    // Naming another alg changes only the header text. signature() still uses this key with
    // SHA-256, so a test can build a token whose header and signature disagree.
    if (!header.contains("alg")) header["alg"] = rsa_ ? "RS256" : "ES256";
    if (!header.contains("kid")) header["kid"] = kid_;
    header["typ"] = "JWT";
    const std::string signed_text =
        base::encode_base64url(base::wire_json(header)) + "." + base::encode_base64url(base::wire_json(claims));
    return signed_text + "." + base::encode_base64url(signature(signed_text));
  }

 private:
  SigningKey(EVP_PKEY *key, std::string kid, bool rsa) : key_(key, EVP_PKEY_free), kid_(std::move(kid)), rsa_(rsa) {
    // By now key_ already owns the null pointer. Throwing here runs EVP_PKEY_free on it, which
    // does nothing for null.
    if (!key) throw std::runtime_error("key generation failed");
  }

  // Returns one public number of the key as big-endian bytes in base64url. A width of 0 means as
  // many bytes as the number needs. OpenSSL allocates the BIGNUM because bn starts as null, so it
  // has to be freed here.
  std::string param(const char *name, int width = 0) const {
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    std::string bytes(width > 0 ? width : BN_num_bytes(bn), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    BN_free(bn);
    return base::encode_base64url(bytes);
  }

  std::string signature(const std::string &text) const {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_.get());
    // Called with no output buffer, this only reports the largest possible signature size. The
    // second call signs and sets the real length, which for ECDSA can be shorter, hence the resize
    // afterwards.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    std::string out(length, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char *>(out.data()), &length,
                   reinterpret_cast<const unsigned char *>(text.data()), text.size());
    EVP_MD_CTX_free(context);
    out.resize(length);
    // An RSA signature is already in the form a JWS carries.
    if (rsa_) return out;
    // DER to the JWS form: r and s, 32 bytes each.
    const auto *der = reinterpret_cast<const unsigned char *>(out.data());
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(out.size()));
    std::string raw(64, '\0');
    // Padding on the left keeps r and s at their fixed places: an r of 31 bytes gets one zero byte
    // in front. Both numbers belong to sig, so they must be copied out before it is freed.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
  bool rsa_;
};

}  // namespace tessary::accounts::testing
