#include "base/sha256_stream.hpp"

#include <openssl/evp.h>

#include "base/digest.hpp"

namespace tessary::base {

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_raw() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context_), md, &length);
  return std::string(reinterpret_cast<const char *>(md), length);
}

std::string Sha256Stream::finish_hex() { return hex_encode(finish_raw()); }

}  // namespace tessary::base
