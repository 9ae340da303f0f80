#pragma once
// Steps through JSON arrays that other programs wrote, yielding only the elements of
// one shape. Each call moves `position` past the element it answers (or to the end)
// and answers nothing once the array, or a value that is not an array, is exhausted.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::clients {

// The next string that is not empty.
std::optional<std::string> next_non_empty_string(const nlohmann::json &array, std::size_t &position);
// The next string.
std::optional<std::string> next_string_element(const nlohmann::json &array, std::size_t &position);
// The next element's "id" when that is a string.
std::optional<std::string> next_object_id(const nlohmann::json &array, std::size_t &position);
// The next reasoning effort: a string, or an object's "effort" string (the shapes of
// `supported_reasoning_levels`).
std::optional<std::string> next_reasoning_effort(const nlohmann::json &array, std::size_t &position);
// The next "text" or "image" (input modalities a client can send).
std::optional<std::string> next_text_or_image(const nlohmann::json &array, std::size_t &position);

}  // namespace tessary::clients
