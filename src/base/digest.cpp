#include "base/digest.hpp"

#include <openssl/sha.h>

namespace tessary::base {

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
  SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<const char *>(md), sizeof md);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_raw(bytes)); }

std::string sha1_hex(std::string_view bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<const char *>(md), sizeof md));
}

}  // namespace tessary::base
