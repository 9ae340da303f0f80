#pragma once
// Small readers of JSON members shared by the catalog modules: documents written by
// other programs arrive with any types, so every read checks before it converts.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::base {

// The member, or null when `object` is not an object or has no such member.
const nlohmann::json *find_member(const nlohmann::json &object, std::string_view name);
// The value at a "/a/b" path that walks objects only; null when any step is missing.
const nlohmann::json *find_path(const nlohmann::json &value, std::string_view path);
// A JSON integer that is not negative.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json &value);
// A JSON integer of at least 1.
std::optional<std::uint64_t> positive_integer(const nlohmann::json *value);

std::string_view trim_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);

}  // namespace tessary::base
