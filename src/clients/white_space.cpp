#include "clients/white_space.hpp"

#include <cstdint>

namespace tessary::clients {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The code point at the start of `s` and its length; length 0 when `s` does not start
// with one that could be white space (those are all at most three bytes long).
std::uint32_t decode(std::string_view s, std::size_t &length) {
  length = 0;
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
  if ((b0 & 0xe0) == 0xc0 && cont(1)) {
    length = 2;
    return ((b0 & 0x1fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3fu);
  }
  if ((b0 & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    length = 3;
    return ((b0 & 0x0fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(s[2]) & 0x3fu);
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    std::size_t length = 0;
    const std::uint32_t cp = decode(text, length);
    if (length == 0 || !is_white_space(cp)) break;
    text.remove_prefix(length);
  }
  for (;;) {
    bool trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      std::size_t decoded = 0;
      const std::uint32_t cp = decode(text.substr(text.size() - length), decoded);
      if (decoded == length) {
        if (is_white_space(cp)) {
          text.remove_suffix(length);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

}  // namespace tessary::clients
