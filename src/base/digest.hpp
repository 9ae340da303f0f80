#pragma once
// Digests as lowercase hexadecimal text.
#include <string>
#include <string_view>

namespace tessary::base {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
// Raw 32-byte SHA-256.
std::string sha256_raw(std::string_view bytes);
std::string hex_encode(std::string_view bytes);

}  // namespace tessary::base
