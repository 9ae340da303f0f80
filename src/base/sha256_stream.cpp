#include "base/sha256_stream.hpp"

#include <cstring>

#include <openssl/sha.h>

#include "base/digest.hpp"

// The stream keeps OpenSSL's SHA-256 state itself (the same block functions as the
// digest interface) so that the state can be written down and taken up again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tessary::base {
namespace {

SHA256_CTX *state_of(void *context) { return static_cast<SHA256_CTX *>(context); }

// Marks the bytes of a state, with its size: a state of another layout is refused.
constexpr std::string_view kStateMark = "sha256-state-1:";

}  // namespace

Sha256Stream::Sha256Stream() : context_(new SHA256_CTX) { SHA256_Init(state_of(context_)); }

Sha256Stream::Sha256Stream(const Sha256Stream &other) : context_(new SHA256_CTX(*state_of(other.context_))) {}

Sha256Stream::~Sha256Stream() {
  delete state_of(context_);
  delete state_of(finishing_);
}

void Sha256Stream::update(std::string_view bytes) { SHA256_Update(state_of(context_), bytes.data(), bytes.size()); }

std::string Sha256Stream::finish_raw() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, state_of(context_));
  return std::string(reinterpret_cast<const char *>(md), sizeof md);
}

std::string Sha256Stream::hex_so_far() {
  if (finishing_ == nullptr) finishing_ = new SHA256_CTX;
  *state_of(finishing_) = *state_of(context_);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, state_of(finishing_));
  return hex_encode(std::string_view(reinterpret_cast<const char *>(md), sizeof md));
}

std::string Sha256Stream::finish_hex() { return hex_encode(finish_raw()); }

std::string Sha256Stream::state_bytes() const {
  std::string out(kStateMark);
  out += std::to_string(sizeof(SHA256_CTX));
  out += ':';
  out.append(reinterpret_cast<const char *>(state_of(context_)), sizeof(SHA256_CTX));
  return out;
}

std::unique_ptr<Sha256Stream> Sha256Stream::resume(std::string_view state) {
  const std::string mark = std::string(kStateMark) + std::to_string(sizeof(SHA256_CTX)) + ":";
  if (state.size() != mark.size() + sizeof(SHA256_CTX) || !state.starts_with(mark)) return nullptr;
  auto stream = std::make_unique<Sha256Stream>();
  std::memcpy(state_of(stream->context_), state.data() + mark.size(), sizeof(SHA256_CTX));
  return stream;
}

}  // namespace tessary::base

#pragma GCC diagnostic pop
