/*
 * Reads and rewrites NAME=value text held in memory, touching no file itself. The lookup, the
 * duplicate check and the edit all go through the same line splitter and the same matching test,
 * so they agree on which lines assign a name.
 */
#include "clients/formats/dotenv_lines.hpp"

#include <vector>

#include "base/utf8_text.hpp"

namespace tessary::clients {
namespace {

// Lines end at a line feed; a carriage return right before it goes with it. A final
// line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    // Without a line feed `lf` is npos, so `substr` takes all the remaining text as the last line.
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The rest of the trimmed line after "name=", when the line assigns `name`.
std::optional<std::string_view> assigned(std::string_view line, std::string_view name) {
  const std::string_view trimmed = base::trim_white_space(line);
  // The one-character `substr` is empty when the line ends right after the name, so a bare "A" is
  // no match; nor are "A =1" and "AB=1" for the name "A".
  if (!trimmed.starts_with(name) || trimmed.substr(name.size()).substr(0, 1) != "=") return std::nullopt;
  return trimmed.substr(name.size() + 1);
}

}  // namespace

Status count_duplicate_env_lines(std::string_view text, std::string_view name) {
  int count = 0;
  for (std::string_view line : split_lines(text)) {
    if (assigned(line, name)) ++count;
  }
  return count >= 2 ? Status(fail(kEnvLineDuplicate)) : ok_status();
}

std::optional<std::string> env_get_value(std::string_view text, std::string_view name) {
  for (std::string_view line : split_lines(text)) {
    if (auto rest = assigned(line, name)) return std::string(*rest);
  }
  return std::nullopt;
}

Result<std::string> env_set_value(std::string_view text, std::string_view name,
                                  const std::optional<std::string> &value) {
  if (value && value->find_first_of("\r\n") != std::string::npos) return fail(kEnvValueBreaksLine);
  const std::string assignment = value ? std::string(name) + "=" + *value : std::string();
  // These views point into `text` and `assignment`, so both must stay unchanged until `out` is
  // built.
  std::vector<std::string_view> lines;
  bool replaced = false;
  for (std::string_view line : split_lines(text)) {
    // Setting A to 9 in "A=1\nB=2\nA=3" gives "A=9\nB=2\n": the first match is replaced in place,
    // the later one is dropped.
    if (!assigned(line, name)) {
      lines.push_back(line);
    } else if (value && !replaced) {
      lines.push_back(assignment);
      replaced = true;
    }
  }
  if (value && !replaced) lines.push_back(assignment);
  std::string out;
  for (std::string_view line : lines) {
    out.append(line);
    // Kept lines lost their breaks in the split, so CRLF text comes out with plain line feeds, the
    // last line included.
    out += '\n';
  }
  return out;
}

}  // namespace tessary::clients
