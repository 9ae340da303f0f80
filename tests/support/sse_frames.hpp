#pragma once
// Event-stream texts for tests: frames built from JSON, and frames read back.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::testing {

// "data: <compact JSON>\n\n".
std::string data_block(const nlohmann::json &event);
// A Chat Completions stream chunk with one choice; a chunk with a finish reason also
// carries the usage figures (5 prompt, 2 completion tokens).
std::string chat_chunk(const nlohmann::json &delta, const nlohmann::json &finish = nullptr);

// One frame: the "event:" name ("" for none) and the data (JSON, or the raw text when
// it is not JSON, as for "[DONE]").
struct Frame {
  std::string event;
  nlohmann::json data;
};
// The frames of an event-stream text, cut at blank lines.
std::vector<Frame> parse_frames(const std::string &text);
// The "event:" names of the frames.
std::vector<std::string> event_names(const std::string &text);

}  // namespace tessary::testing
