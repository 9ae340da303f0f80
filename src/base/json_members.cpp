#include "base/json_members.hpp"

#include <nlohmann/json.hpp>

namespace tessary::base {

using nlohmann::json;

const json *find_member(const json &object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const json *find_path(const json &value, std::string_view path) {
  const json *at = &value;
  while (!path.empty()) {
    if (path.front() != '/') return nullptr;
    path.remove_prefix(1);
    const auto next = path.find('/');
    const std::string_view name = path.substr(0, next);
    at = find_member(*at, name);
    if (at == nullptr) return nullptr;
    path = next == std::string_view::npos ? std::string_view() : path.substr(next);
  }
  return at;
}

std::optional<std::uint64_t> unsigned_integer(const json &value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> positive_integer(const json *value) {
  if (value == nullptr) return std::nullopt;
  const auto v = unsigned_integer(*value);
  return v && *v >= 1 ? v : std::nullopt;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tessary::base
