/*
 * Steps through arrays whose elements may have the wrong shape, by one shared loop that each
 * public function gives its own rule for picking the text out of an element. The caller owns the
 * position and passes it back in for the next step.
 */
#include "clients/json_steps.hpp"

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"

namespace tessary::clients {
using nlohmann::json;
namespace {

// The text `pick` finds in the next element that has one.
template <class Pick>
std::optional<std::string> next_matching(const json &array, std::size_t &position, Pick pick) {
  if (!array.is_array()) return std::nullopt;
  // The position moves on before the element is judged, so a skipped element is not seen again.
  // With [1, "", "a"] from 0, next_non_empty_string answers "a" and leaves 3.
  while (position < array.size()) {
    const json *text = pick(array[position++]);
    if (text != nullptr && text->is_string()) return text->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> next_non_empty_string(const json &array, std::size_t &position) {
  return next_matching(array, position, [](const json &e) {
    return e.is_string() && !e.get_ref<const std::string &>().empty() ? &e : nullptr;
  });
}

// Every element is offered as it is; next_matching drops those that are not strings.
std::optional<std::string> next_string_element(const json &array, std::size_t &position) {
  return next_matching(array, position, [](const json &e) { return &e; });
}

std::optional<std::string> next_object_id(const json &array, std::size_t &position) {
  return next_matching(array, position, [](const json &e) { return base::json_member(e, "id"); });
}

std::optional<std::string> next_reasoning_effort(const json &array, std::size_t &position) {
  return next_matching(array, position,
                       [](const json &e) { return e.is_string() ? &e : base::json_member(e, "effort"); });
}

std::optional<std::string> next_text_or_image(const json &array, std::size_t &position) {
  return next_matching(array, position, [](const json &e) { return e == "text" || e == "image" ? &e : nullptr; });
}

}  // namespace tessary::clients
