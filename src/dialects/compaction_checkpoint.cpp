#include "dialects/compaction_checkpoint.hpp"

#include <array>
#include <cstdint>

namespace tessary::dialects {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto &entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecodeTable = decode_table();

// Strict RFC 4648 decoding: length a multiple of four, padding only at the end, and
// the unused bits of the last symbol zero (so every text has one encoding).
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t value = 0;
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
    if (last && padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
    if (last && padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((bits >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

std::string encode_compaction_checkpoint(std::string_view summary) {
  std::string out(kCompactionCheckpointPrefix);
  std::size_t i = 0;
  for (; i + 3 <= summary.size(); i += 3) {
    std::uint32_t bits = (static_cast<unsigned char>(summary[i]) << 16) |
                         (static_cast<unsigned char>(summary[i + 1]) << 8) | static_cast<unsigned char>(summary[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(bits >> shift) & 0x3F]);
  }
  std::size_t left = summary.size() - i;
  if (left > 0) {
    std::uint32_t bits = static_cast<unsigned char>(summary[i]) << 16;
    if (left == 2) bits |= static_cast<unsigned char>(summary[i + 1]) << 8;
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(left == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode_compaction_checkpoint(std::string_view encrypted_content) {
  if (!encrypted_content.starts_with(kCompactionCheckpointPrefix)) return std::nullopt;
  auto text = decode_base64(encrypted_content.substr(kCompactionCheckpointPrefix.size()));
  if (!text || !is_utf8(*text) || is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace tessary::dialects
