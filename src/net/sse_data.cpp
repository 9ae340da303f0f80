/*
 * Pulls the data fields out of server-sent event text and builds such frames from JSON. A
 * SseLineReader moves forward through a block, and the helpers advance it past lines of other
 * kinds to the next "data:" line. The single-line functions return views into the block, which
 * must outlive them, while the joined forms return their own string.
 */
#include "net/sse_data.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace tessary::net {
namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim_start(std::string_view text) {
  auto first = text.find_first_not_of(kWhiteSpace);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_end(std::string_view text) {
  auto last = text.find_last_not_of(kWhiteSpace);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::optional<std::string_view> next_data_rest(SseLineReader &lines) {
  while (auto line = lines.next_line()) {
    if (line->starts_with(kDataPrefix)) return trim_start(line->substr(kDataPrefix.size()));
  }
  return std::nullopt;
}

template <class Next>
std::string join_payloads(std::string_view block, Next next) {
  SseLineReader lines(block);
  std::string joined;
  bool first = true;
  while (auto payload = next(lines)) {
    // A flag is needed because joined may still be empty after an empty payload: "data:" followed
    // by "data: x" gives a newline and then "x".
    if (!first) joined.push_back('\n');
    joined.append(*payload);
    first = false;
  }
  return joined;
}

}  // namespace

std::optional<std::string_view> SseLineReader::next_line() {
  if (done_) return std::nullopt;
  std::string_view line;
  auto newline = rest_.find('\n');
  if (newline == std::string_view::npos) {
    line = rest_;
    rest_ = {};
    // What follows the last newline counts as a line even when empty, so "a\n" yields "a", then an
    // empty line, then nothing.
    done_ = true;
  } else {
    line = rest_.substr(0, newline);
    rest_.remove_prefix(newline + 1);
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> next_sse_data_payload(SseLineReader &lines) { return next_data_rest(lines); }

std::optional<std::string_view> next_sse_data_line(SseLineReader &lines) {
  auto rest = next_data_rest(lines);
  if (rest) rest = trim_end(*rest);
  return rest;
}

std::string joined_sse_data_payloads(std::string_view block) {
  return join_payloads(block, [](SseLineReader &lines) { return next_sse_data_payload(lines); });
}

std::string joined_sse_data_lines(std::string_view block) {
  return join_payloads(block, [](SseLineReader &lines) { return next_sse_data_line(lines); });
}

std::string sse_data_frame(const nlohmann::json &value) {
  std::string frame = "data: ";
  frame += base::wire_json(value);
  frame += "\n\n";
  return frame;
}

}  // namespace tessary::net
