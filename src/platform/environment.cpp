/*
 * Copies the process's environment into maps and answers lookups from the copy, so a later change
 * to a variable does not show in an Environment already taken.
 */
#include "platform/environment.hpp"

#include <unistd.h>

namespace tessary::platform {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Split at the first equals sign: "A=b=c" gives "A" and "b=c". For a repeated name, emplace
    // keeps the first entry.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

Environment Environment::current() {
  Environment env;
  for (auto &[name, value] : current_environment()) env.variables_.emplace(name, std::move(value));
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::absolute_path(std::string_view name) const {
  auto value = get(name);
  // An empty or relative value counts as unset.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace tessary::platform
