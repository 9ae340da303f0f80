#pragma once
// Standard base64 (RFC 4648 alphabet with padding).
#include <optional>
#include <string>
#include <string_view>

namespace tessary::base {

std::string encode_base64(std::string_view bytes);

// Strict decoding: length a multiple of four, padding only at the very end, no white
// space, and the bits the padding drops must be zero, so every byte string has exactly
// one accepted text. Nothing for any other text.
std::optional<std::string> decode_base64_strict(std::string_view text);

// URL-safe base64 ("-" and "_" for "+" and "/") without padding, as tokens and JWTs
// carry it.
std::string encode_base64url(std::string_view bytes);
// Its strict reverse: nothing for padding, characters outside the URL-safe alphabet, a
// length of one more than a multiple of four, or non-zero bits the encoding drops.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace tessary::base
