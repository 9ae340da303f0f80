#include "base/sha256_stream.hpp"

#include <openssl/evp.h>

#include "base/digest.hpp"

namespace tessary::base {

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  const EVP_MD *method = sha256_method();
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_), method != nullptr ? method : EVP_sha256(), nullptr);
}

Sha256Stream::Sha256Stream(const Sha256Stream &other) : context_(EVP_MD_CTX_new()) {
  EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX *>(context_), static_cast<const EVP_MD_CTX *>(other.context_));
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_));
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(finishing_));
}

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_raw() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context_), md, &length);
  return std::string(reinterpret_cast<const char *>(md), length);
}

std::string Sha256Stream::hex_so_far() {
  if (finishing_ == nullptr) finishing_ = EVP_MD_CTX_new();
  auto *copy = static_cast<EVP_MD_CTX *>(finishing_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX *>(context_)) != 1 ||
      EVP_DigestFinal_ex(copy, md, &length) != 1)
    return std::string();
  return hex_encode(std::string_view(reinterpret_cast<const char *>(md), length));
}

std::string Sha256Stream::finish_hex() { return hex_encode(finish_raw()); }

}  // namespace tessary::base
