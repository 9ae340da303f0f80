/*
 * Builds event-stream text from JSON and splits such text back into frames. The parser is a plain
 * two-level scan, first for blank lines and then for line ends, and it knows only the "event: "
 * and "data: " prefixes with their space.
 */
#include "support/sse_frames.hpp"

#include "base/json_text.hpp"

namespace tessary::testing {

using nlohmann::json;

std::string data_block(const json &event) { return "data: " + base::wire_json(event) + "\n\n"; }

std::string chat_chunk(const json &delta, const json &finish) {
  return data_block(
      {{"choices", json::array({{{"delta", delta}, {"finish_reason", finish}, {"index", 0}}})},
       {"id", "chatcmpl-7"},
       {"model", "gpt-up"},
       {"object", "chat.completion.chunk"},
       {"usage",
        finish.is_null() ? json(nullptr) : json{{"completion_tokens", 2}, {"prompt_tokens", 5}, {"total_tokens", 7}}}});
}

std::vector<Frame> parse_frames(const std::string &text) {
  std::vector<Frame> frames;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    // A last frame without a closing blank line still counts: it runs to the end of the text, and
    // start then lies past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string block = text.substr(start, end - start);
    start = end + 2;
    Frame frame;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      if (line_end == std::string::npos) line_end = block.size();
      std::string line = block.substr(line_start, line_end - line_start);
      if (line.rfind("event: ", 0) == 0) frame.event = line.substr(7);
      // Data lines are not joined; when a frame has several, the last one stays.
      if (line.rfind("data: ", 0) == 0) {
        auto parsed = base::try_parse_json(line.substr(6));
        frame.data = parsed ? *parsed : json(line.substr(6));
      }
      line_start = line_end + 1;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<std::string> event_names(const std::string &text) {
  std::vector<std::string> names;
  // Frames without a name contribute "", so positions match those of parse_frames.
  for (const Frame &frame : parse_frames(text)) names.push_back(frame.event);
  return names;
}

}  // namespace tessary::testing
