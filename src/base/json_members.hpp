#pragma once
// Readers of JSON members for values whose types we cannot trust (requests, answers,
// files other programs wrote): every read checks the type before it converts, and
// nothing throws. The one family every layer reads members with.
#include <array>
#include <cstddef>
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
// `*value`, or a null value when `value` is null (a member found before, for instance).
const nlohmann::json &json_or_null(const nlohmann::json *value);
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

// The member `name` of `object`, made (null) when it lacks it; a null `object` becomes an
// object first.
nlohmann::json &json_member_made(nlohmann::json &object, std::string_view name);

// The members of `object` named `names`, found in one pass over its members (as
// json_members_named finds them), for a counter that reads and changes many members of
// one object. A member missing is made (null) when it is asked for to change, and
// `object` is made an object then when it is null. `object` and `names` must outlive this.
template <std::size_t N>
class JsonObjectMembers {
 public:
  JsonObjectMembers(nlohmann::json &object, const std::array<std::string_view, N> &names)
      : object_(object), names_(names) {
    json_members_named(object, names, found_);
  }
  // The member `names[which]`, or none when the object lacks it (and it was not made since).
  const nlohmann::json *found(std::size_t which) const { return found_[which]; }
  // The same, to change in place.
  nlohmann::json *found_to_change(std::size_t which) {
    // Found in (or made in) `object_`, which is ours to change.
    return const_cast<nlohmann::json *>(found_[which]);
  }
  // The member, made (null) when the object lacks it.
  nlohmann::json &member(std::size_t which) {
    if (found_[which] == nullptr) found_[which] = &json_member_made(object_, names_[which]);
    return *found_to_change(which);
  }

 private:
  nlohmann::json &object_;
  const std::array<std::string_view, N> &names_;
  std::array<const nlohmann::json *, N> found_{};
};

// Sets the member `name` of `object` (made an object first when it is not one) to
// `value` and answers it: for building an object member by member, where a brace list
// would first build each member as a two-element array and then take it apart. Members
// put in key order are each placed at the end without a search.
nlohmann::json &put_json_member(nlohmann::json &object, std::string_view name, nlohmann::json value);

}  // namespace tessary::base
