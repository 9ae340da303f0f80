/*
 * Lays out compact JSON in one pass without a parser: outside strings, the structural characters
 * alone decide where line breaks, indentation and the space after a colon go.
 */
#include "base/stored_json_text.hpp"

#include <cstddef>

namespace tessary::base {

void append_stored_json_text(std::string &out, std::string_view compact, int depth) {
  out.reserve(out.size() + compact.size() + compact.size() / 2);
  auto new_line = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * level), ' ');
  };
  int level = depth;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // A string, copied as it stands up to its closing quote.
        std::size_t end = i + 1;
        while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        // An escape was passed as two bytes, so \" does not end the string; `substr` clamps when
        // no closing quote is found.
        out.append(compact.substr(i, end + 1 - i));
        i = end;
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty container stays "{}" or "[]" on one line and leaves the level unchanged.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out += compact[++i];
        } else {
          new_line(++level);
        }
        break;
      case '}':
      case ']':
        new_line(--level);
        out += c;
        break;
      case ',':
        out += ',';
        new_line(level);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace tessary::base
