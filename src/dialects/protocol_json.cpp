/*
 * Turns loosely typed JSON into shapes that can be walked without a type check at each step.
 * ContentParts gives a pointer range over an array, an object or a string; coerce_content_parts
 * copies that range, and content_plain_text walks it with next_text_field, which moves the
 * caller's pointer along. The other functions stand alone.
 */
#include "dialects/protocol_json.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {

using nlohmann::json;

ContentParts::ContentParts(const json &value) {
  if (value.is_array()) {
    const auto &items = value.get_ref<const json::array_t &>();
    begin_ = items.data();
    end_ = items.data() + items.size();
  } else if (value.is_object()) {
    begin_ = &value;
    end_ = &value + 1;
  } else if (value.is_string()) {
    // The range points into this object's own member here, so a copied view would point into the
    // original; that is why copying is deleted.
    owned_ = json{{"content", value}, {"role", "user"}};
    begin_ = &owned_;
    end_ = &owned_ + 1;
  }
}

std::vector<json> coerce_content_parts(const json &value) {
  ContentParts parts(value);
  return std::vector<json>(parts.begin(), parts.end());
}

std::string content_plain_text(const json &content) {
  // Strings must return here: ContentParts would wrap one under "content", where next_text_field
  // finds no "text".
  if (content.is_string()) return content.get<std::string>();
  ContentParts parts(content);
  std::string text;
  bool first = true;
  const json *it = parts.begin();
  while (const std::string *piece = next_text_field(it, parts.end())) {
    // A flag rather than a test for empty text, so an empty first piece still gets its separator:
    // "" and "a" give "\na".
    if (!first) text.push_back('\n');
    text += *piece;
    first = false;
  }
  return text;
}

bool is_empty_content(const json &content) {
  return (content.is_string() && content.get_ref<const std::string &>().empty()) ||
         (content.is_array() && content.empty());
}

std::string value_text(const json &value) {
  if (value.is_string()) return value.get<std::string>();
  return base::wire_json(value);
}

std::string merge_text_segment(std::string_view previous, std::string_view next) {
  // With "call_1" held, a repeated "call_1" changes nothing, while "call_" followed by "1" gives
  // "call_1".
  std::string merged(previous);
  if (previous != next) merged += next;
  return merged;
}

void merge_json(json &target, const json &source) {
  if (!source.is_object()) {
    target = source;
    return;
  }
  if (!target.is_object()) target = json::object();
  // Only objects merge; an array or null in the source replaces the target's member whole.
  for (auto it = source.begin(); it != source.end(); ++it) merge_json(target[it.key()], it.value());
}

const std::string *next_text_field(const json *&it, const json *end) {
  for (; it != end; ++it) {
    if (const json *text = base::json_member(*it, "text"); text && text->is_string()) {
      ++it;
      return &text->get_ref<const std::string &>();
    }
  }
  return nullptr;
}

const json &first_chat_choice(const json &answer) {
  // A static null gives the returned reference something to refer to after the call ends.
  static const json none;
  const json *choices = base::json_member(answer, "choices");
  return choices && choices->is_array() && !choices->empty() ? (*choices)[0] : none;
}

}  // namespace tessary::dialects
