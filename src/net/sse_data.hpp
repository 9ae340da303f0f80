#pragma once
// Reading and writing the "data:" lines of server-sent events. Readers walk one block
// of an event stream line by line; writers produce bare data frames.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::net {

// Walks the lines of a text: split at line feeds, a trailing carriage return dropped.
// The text must outlive the reader.
class SseLineReader {
 public:
  explicit SseLineReader(std::string_view text) : rest_(text) {}
  // The next line, or nothing at the end of the text.
  std::optional<std::string_view> next_line();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The next line that begins with "data:", with that prefix and the white space that
// follows it removed; other lines are skipped. Nothing at the end of the text.
std::optional<std::string_view> next_sse_data_payload(SseLineReader &lines);
// Like next_sse_data_payload, but the rest is trimmed of white space at both ends.
std::optional<std::string_view> next_sse_data_line(SseLineReader &lines);

// The payloads of one event block's "data:" lines (next_sse_data_payload), joined
// with line feeds; "" when the block has none.
std::string joined_sse_data_payloads(std::string_view block);
// The same with next_sse_data_line.
std::string joined_sse_data_lines(std::string_view block);

// "data: {compact JSON}\n\n" (keys in ascending byte order).
std::string sse_data_frame(const nlohmann::json &value);

}  // namespace tessary::net
