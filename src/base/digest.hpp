#pragma once
// Digests as lowercase hexadecimal text.
#include <string>
#include <string_view>

struct evp_md_st;

namespace tessary::base {

std::string sha256_hex(std::string_view bytes);
// sha256_hex of a text that comes again from call to call (a connection's address and
// key, a route, a model): each thread keeps the last few it made.
std::string repeated_sha256_hex(std::string_view text);
std::string sha1_hex(std::string_view bytes);
// Raw 32-byte SHA-256.
std::string sha256_raw(std::string_view bytes);
std::string hex_encode(std::string_view bytes);
// The SHA-256 method, fetched from the provider store once (null if it cannot be). The
// one-shot SHA256() and EVP_sha256() look it up on every call, a locked lookup worth
// more than the digest of a short text.
const evp_md_st *sha256_method();

}  // namespace tessary::base
