#pragma once
// Readers of JSON members for values whose types we cannot trust (requests, answers,
// files other programs wrote): every read checks the type before it converts, and
// nothing throws. The one family every layer reads members with.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::base {

// 2^53 - 1: the largest integer every JSON reader keeps exact.
inline constexpr std::uint64_t kLargestSafeInteger = 9007199254740991ull;

// The member when `object` is an object that has it, else nullptr.
const nlohmann::json *json_member(const nlohmann::json &object, std::string_view name);
// The same through a pointer that may itself be null, for chains of lookups.
const nlohmann::json *json_member(const nlohmann::json *object, std::string_view name);
// The member, or a null value when it is absent (no copy).
const nlohmann::json &json_member_or_null(const nlohmann::json &object, std::string_view name);
// The member's string, or "" when it is absent or not a string; a view into `object`.
std::string_view json_text_member(const nlohmann::json &object, std::string_view name);
// The value at a "/a/b" path that walks objects only; null when any step is missing.
const nlohmann::json *json_path(const nlohmann::json &value, std::string_view path);

// A JSON integer that is not negative.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json &value);
// The same through a pointer that may be null (nothing then).
std::optional<std::uint64_t> json_unsigned(const nlohmann::json *value);
// A JSON integer of at least 1.
std::optional<std::uint64_t> json_positive(const nlohmann::json *value);
// The string, or nothing when `value` is not a string.
std::optional<std::string> json_string(const nlohmann::json &value);
// The text as a JSON string, null when there is none (what json_string reads back).
nlohmann::json json_string_or_null(const std::optional<std::string> &text);
// True when `value` is an array with a string element equal to `text`.
bool json_array_contains(const nlohmann::json &value, std::string_view text);
// The members of `object` named `names`, found in one pass over its members, for a reader
// of many members of one object (a look-up each would search it once per name):
// `found[i]` is the member named `names[i]`, or nullptr (all of them when `object` is not
// an object). `found` has a place for each name.
void json_members_named(const nlohmann::json &object, std::span<const std::string_view> names,
                        std::span<const nlohmann::json *> found);

// Sets the member `name` of `object` (made an object first when it is not one) to
// `value` and answers it: for building an object member by member, where a brace list
// would first build each member as a two-element array and then take it apart. Members
// put in key order are each placed at the end without a search.
nlohmann::json &put_json_member(nlohmann::json &object, std::string_view name, nlohmann::json value);

}  // namespace tessary::base
