/*
 * Implements locale-free ASCII text tests and conversions; both case functions share one byte-wise
 * lowering, so the bytes of UTF-8 sequences pass unchanged.
 */
#include "base/ascii_text.hpp"

#include <algorithm>

namespace tessary::base {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  // Still a view into the caller's characters; empty when the text is all white space.
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes go first because `std::equal` reads as many characters of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tessary::base
