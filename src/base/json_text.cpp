#include "base/json_text.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace tessary::base {

std::string stored_json(const nlohmann::json &value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string wire_json(const nlohmann::json &value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception &e) {
    // Not only syntax errors: a number too large for a double is out_of_range.
    return fail(e.what());
  }
}

std::optional<nlohmann::json> try_parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

// Where the parser is: one frame per open object or array.
struct Frame {
  bool object = false;
  std::string pointer;          // of this container
  std::string key;              // objects: the key whose value comes next
  std::size_t index = 0;        // arrays: the index of the next element
  std::set<std::string> keys;   // objects: keys seen so far
};

}  // namespace

std::string json_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::optional<JsonWithRepeats> parse_json_noting_repeated_keys(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  std::vector<Frame> frames;
  std::set<std::string> repeated;
  // The pointer of the value that starts now, inside the innermost container.
  auto child_pointer = [&]() -> std::string {
    if (frames.empty()) return "";
    const Frame &parent = frames.back();
    return parent.pointer + "/" +
           (parent.object ? json_pointer_token(parent.key) : std::to_string(parent.index));
  };
  auto finish_child = [&]() {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  auto callback = [&](int, Event event, nlohmann::json &parsed) -> bool {
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        Frame frame;
        frame.object = event == Event::object_start;
        frame.pointer = child_pointer();
        frames.push_back(std::move(frame));
        break;
      }
      case Event::key:
        if (!frames.empty() && parsed.is_string()) {
          Frame &frame = frames.back();
          frame.key = parsed.get<std::string>();
          if (!frame.keys.insert(frame.key).second) repeated.insert(frame.pointer);
        }
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        finish_child();
        break;
      case Event::value:
        finish_child();
        break;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text, callback, false);
  if (value.is_discarded()) return std::nullopt;
  return JsonWithRepeats{std::move(value), std::move(repeated)};
}

}  // namespace tessary::base
