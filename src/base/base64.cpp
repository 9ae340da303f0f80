/*
 * Converts bytes to base64 text and back, in the standard and the URL-safe alphabet. Both encoders
 * share one bit-packing loop and both decoders one strict check: the URL-safe pair only swaps two
 * characters and drops or restores the padding around the standard pair. A refused text gives
 * nothing, never a partial result.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace tessary::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, or -1 outside the alphabet. '=' stays -1 too, which is how
// padding anywhere but the end is refused.
constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto &entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecodeTable = decode_table();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t bits = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 0x3F]);
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes are left, placed at the top of the 24 bits with zeros below. The single
    // byte "A" (0x41) gives the values 16 and 16, so "QQ==".
    std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(left == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("=="))
    padding = 2;
  else if (text.ends_with('='))
    padding = 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t value = 0;
      // Padding places add six zero bits, so the group still fills 24 bits and the shifts below
      // stay the same.
      if (last && j >= 4 - padding) {
        if (c != '=') return std::nullopt;
      } else {
        auto decoded = kDecodeTable[static_cast<unsigned char>(c)];
        if (decoded < 0) return std::nullopt;
        value = static_cast<std::uint32_t>(decoded);
      }
      bits = (bits << 6) | value;
    }
    std::size_t bytes = last ? 3 - padding : 3;
    // The bits below the last whole byte must be zero. "QQ==" gives 0x410000 and passes; "QR=="
    // gives 0x411000, which would decode to the same "A", and is refused.
    if (last && padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
    if (last && padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((bits >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out = encode_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char &c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> decode_base64url(std::string_view text) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 2);
  for (char c : text) {
    // The standard decoder would accept these, so they have to be refused before the translation.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return decode_base64_strict(standard);
}

}  // namespace tessary::base
