/*
 * Computes SHA-256 and SHA-1 through OpenSSL and writes digests as hexadecimal. The hex forms wrap
 * the raw digest in `hex_encode`, and `repeated_sha256_hex` puts a small cache in front of them.
 * The hashing context and that cache are per thread, so they need no lock; the fetched method is
 * shared by the whole process.
 */
#include "base/digest.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tessary::base {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

const EVP_MD *sha256_method() {
  // Initialised once, even under concurrent first calls. A failed fetch is kept as null and not
  // tried again.
  static EVP_MD *method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  // Each thread keeps a context to run the fetched method.
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  const EVP_MD *method = sha256_method();
  unsigned int length = 0;
  // Starting a digest resets the context, so it can be used again after a finished or failed run.
  // A failure at any step falls back to the one-shot call, which hashes the whole input afresh.
  if (method == nullptr || !context || EVP_DigestInit_ex2(context.get(), method, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), md, &length) != 1 || length != sizeof md) {
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
  }
  return std::string(reinterpret_cast<const char *>(md), sizeof md);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_raw(bytes)); }

std::string repeated_sha256_hex(std::string_view text) {
  struct Made {
    std::string text;
    std::string digest;
  };
  thread_local std::array<Made, 8> recent;
  thread_local std::size_t next_slot = 0;
  // An empty digest marks a slot not yet filled; without that test an empty `text` would match a
  // fresh slot and get an empty digest.
  for (const Made &made : recent)
    if (!made.digest.empty() && made.text == text) return made.digest;
  // Slots are refilled in turn, whatever was used last: the ninth distinct text replaces the
  // first.
  Made &slot = recent[next_slot++ % recent.size()];
  slot.text = std::string(text);
  slot.digest = sha256_hex(text);
  return slot.digest;
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<const char *>(md), sizeof md));
}

}  // namespace tessary::base
