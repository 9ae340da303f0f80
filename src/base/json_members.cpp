/*
 * Reads and sets members of JSON values whose shape is not known beforehand. The readers build on
 * `json_member`, which answers null for a non-object as well as for a missing name, so look-ups
 * chain without checks between them. Pointers, references and views handed out refer into the
 * caller's value and last only as long as the member they name; the two functions at the end
 * change the object.
 */
#include "base/json_members.hpp"

#include <nlohmann/json.hpp>

namespace tessary::base {

using nlohmann::json;

const json *json_member(const json &object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const json *json_member(const json *object, std::string_view name) {
  return object == nullptr ? nullptr : json_member(*object, name);
}

const json &json_or_null(const json *value) {
  // Static, so the reference outlives the call; every absent value shares this one null.
  static const json kNull;
  return value != nullptr ? *value : kNull;
}

const json &json_member_or_null(const json &object, std::string_view name) {
  return json_or_null(json_member(object, name));
}

std::string_view json_text_member(const json &object, std::string_view name) {
  const json *member = json_member(object, name);
  if (!member || !member->is_string()) return {};
  return member->get_ref<const std::string &>();
}

// An empty path answers `value` itself. Names are taken literally: "~1" is not decoded, array
// elements cannot be reached, and "/a/" asks for a member named "" inside "a".
const json *json_path(const json &value, std::string_view path) {
  const json *at = &value;
  while (!path.empty()) {
    if (path.front() != '/') return nullptr;
    path.remove_prefix(1);
    const auto next = path.find('/');
    at = json_member(*at, path.substr(0, next));
    if (at == nullptr) return nullptr;
    path = next == std::string_view::npos ? std::string_view() : path.substr(next);
  }
  return at;
}

std::optional<std::uint64_t> json_unsigned(const json &value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The library keeps integers built from signed types as signed even when they are not negative,
  // so both kinds are read. A float such as 5.0 gives nothing.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> json_unsigned(const json *value) {
  return value == nullptr ? std::nullopt : json_unsigned(*value);
}

std::optional<std::uint64_t> json_positive(const json *value) {
  const auto v = json_unsigned(value);
  return v && *v >= 1 ? v : std::nullopt;
}

std::optional<std::string> json_string(const json &value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

json json_string_or_null(const std::optional<std::string> &text) { return text ? json(*text) : json(nullptr); }

bool json_array_contains(const json &value, std::string_view text) {
  if (!value.is_array()) return false;
  for (const auto &item : value) {
    if (item.is_string() && item.get_ref<const std::string &>() == text) return true;
  }
  return false;
}

void json_members_named(const json &object, std::span<const std::string_view> names, std::span<const json *> found) {
  for (const json *&place : found) place = nullptr;
  if (!object.is_object()) return;
  for (const auto &[name, value] : object.get_ref<const json::object_t &>()) {
    for (std::size_t i = 0; i < names.size() && i < found.size(); ++i) {
      if (names[i].size() == name.size() && names[i] == name) {
        // The object's members live in a map whose nodes stay put when others are added, so these
        // pointers survive later insertions, which `JsonObjectMembers` relies on. If a name is
        // listed twice, only its first place is filled.
        found[i] = &value;
        break;
      }
    }
  }
}

// `object` must be null or an object: the library's `operator[]` throws for other kinds.
json &json_member_made(json &object, std::string_view name) { return object[std::string(name)]; }

json &put_json_member(json &object, std::string_view name, json value) {
  // Any other value, an array or a string included, is discarded here.
  if (!object.is_object()) object = json::object();
  json::object_t &members = object.get_ref<json::object_t &>();
  // The end is only a hint: a key out of order is still placed correctly, and an existing member
  // takes the new value.
  return members.insert_or_assign(members.end(), std::string(name), std::move(value))->second;
}

}  // namespace tessary::base
