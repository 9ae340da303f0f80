/*
 * Checks, repairs, encodes and cuts UTF-8 held in plain byte strings. Validation, repair and code
 * point counting share `utf8_lead` for sequence lengths, and the first two also use its
 * second-byte range. Trimming has its own small decoder, which covers sequences of up to three
 * bytes because no white space needs more. The functions that return views point into the caller's
 * text, which must outlive them.
 */
#include "base/utf8_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessary::base {

bool is_valid_utf8(std::string_view bytes) {
  const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask picks the top bit of each byte; a zero result means all eight are ASCII, whatever
      // the byte order.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    const std::size_t len = lead.length;
    const std::uint8_t lo = lead.low, hi = lead.high;
    if (len == 0) return false;
    if (n - i < len) return false;
    // The second byte has the narrower range: after 0xE0, 0x80 is refused because it would start
    // an overlong form. The length check above makes these reads stay within the text.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Well-formed text is returned as it stands, so the slower rebuild below runs only when
  // something must be replaced.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + 16);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    const std::size_t len = lead.length;
    const std::uint8_t lo = lead.low, hi = lead.high;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one replacement.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      std::uint8_t b = p[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len)
      out.append(bytes.substr(i, len));
    else
      out += kReplacement;
    // `k` is at least 1, so the loop moves on. The byte that broke the sequence is not consumed:
    // E2 82 41 becomes one U+FFFD followed by "A".
    i += k;
  }
  return out;
}

// Splits the code point into six-bit groups, highest first, behind a lead byte that tells the
// length: U+20AC becomes E2 82 AC.
void append_utf8(std::string &out, std::uint32_t code_point) {
  const std::uint32_t cp = code_point;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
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
    // Length 0 covers both the end of the text and bytes that do not decode, so either stops the
    // loop.
    if (length == 0 || !is_white_space(cp)) break;
    text.remove_prefix(length);
  }
  for (;;) {
    bool trimmed = false;
    // Looks for the last code point by trying longer and longer tails. A tail that starts on a
    // continuation byte decodes to length 0, so for U+3000 (E3 80 80) the one- and two-byte tails
    // fail and the three-byte tail matches.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      std::size_t decoded = 0;
      const std::uint32_t cp = decode(text.substr(text.size() - length), decoded);
      // The tail counts only if one code point fills it entirely; a shorter decode means that
      // other bytes follow it.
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

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  while (count > 0 && at < text.size()) {
    const std::size_t length = utf8_lead(static_cast<std::uint8_t>(text[at])).length;
    // A byte that cannot start a sequence counts as one code point, which keeps the loop moving.
    at += length == 0 ? 1 : length;
    --count;
  }
  // A sequence cut short at the end can carry `at` past the text, hence the clamp.
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace tessary::base
