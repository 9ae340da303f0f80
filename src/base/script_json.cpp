/*
 * Serializes the value once, then copies the text byte by byte, swapping sequences that are unsafe
 * in a script for escapes a JSON parser reads back as the same characters.
 */
#include "base/script_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tessary::base {

std::string script_safe_json(const nlohmann::json &value) {
  const std::string text = wire_json(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      out += "\\u003c";
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      // Skips two of the separator's three bytes; the loop's own step passes the remaining one.
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tessary::base
