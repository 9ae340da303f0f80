#pragma once
// Small readers and mergers of generic JSON values shared by every converter. Messages
// of all dialects are held as plain JSON values; converters read members by name and
// tolerate absent or mistyped ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::dialects {

// The elements `coerce_content_parts` yields, without copying them: an array's
// elements, an object as a list of itself, a string as one user message
// {"content": s, "role": "user"}, anything else as nothing. `value` must outlive the
// view.
class ContentParts {
 public:
  explicit ContentParts(const nlohmann::json &value);
  ContentParts(const ContentParts &) = delete;
  ContentParts &operator=(const ContentParts &) = delete;

  const nlohmann::json *begin() const { return begin_; }
  const nlohmann::json *end() const { return end_; }
  bool empty() const { return begin_ == end_; }

 private:
  nlohmann::json owned_;
  const nlohmann::json *begin_ = nullptr;
  const nlohmann::json *end_ = nullptr;
};

// Turns a content, input or tools value into a list (see ContentParts), copied.
std::vector<nlohmann::json> coerce_content_parts(const nlohmann::json &value);

// A string as it is; otherwise the string "text" members of coerce_content_parts,
// joined with "\n" ("" for none).
std::string content_plain_text(const nlohmann::json &content);

// A message content that says nothing: the empty string or an empty list.
bool is_empty_content(const nlohmann::json &content);

// A string as it is; any other value as its compact JSON text.
std::string value_text(const nlohmann::json &value);

// `previous` when both are equal, else previous followed by next. Serves identifiers
// that some upstreams repeat whole in every chunk and others send in pieces.
std::string merge_text_segment(std::string_view previous, std::string_view next);

// Deep merge: a non-object source replaces the target; an object source is merged
// member by member into the target (which becomes an object first).
void merge_json(nlohmann::json &target, const nlohmann::json &source);

// The first element of a Chat Completions answer's "choices"; null when there is none.
const nlohmann::json &first_chat_choice(const nlohmann::json &answer);

// Advances `it` past the next element that has a string "text" member and returns
// that text; nullptr (with `it == end`) when no element is left.
const std::string *next_text_field(const nlohmann::json *&it, const nlohmann::json *end);

}  // namespace tessary::dialects
