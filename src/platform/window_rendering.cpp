/*
 * Fills in two environment variables where they are unset, and later builds an environment with
 * those additions taken out again. `prefer_window_rendering` records its additions in one shared
 * list, against which `desktop_program_environment` filters the live environment. That list has no
 * lock, so it must be filled before other threads can read it; until then it is empty and nothing
 * is filtered.
 */
#include "platform/window_rendering.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace tessary::platform {

namespace {

// What prefer_window_rendering set; written once, before other threads exist.
std::vector<std::pair<std::string, std::string>> &added_rendering_variables() {
  static std::vector<std::pair<std::string, std::string>> added;
  return added;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>> &window_rendering_variables() {
  static const std::vector<std::pair<std::string, std::string>> variables = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
  };
  return variables;
}

std::vector<std::pair<std::string, std::string>> missing_rendering_variables(const Environment &environment) {
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto &variable : window_rendering_variables())
    if (!environment.get(variable.first)) missing.push_back(variable);
  return missing;
}

bool is_added_entry(std::string_view entry, const std::vector<std::pair<std::string, std::string>> &added) {
  for (const auto &[name, value] : added) {
    // The length test comes first and keeps the index in bounds. "GDK_GL=disable" matches with 6 +
    // 1 + 7 = 14 characters; "GDK_GL=gles" has 11 and is kept as the user's own.
    if (entry.size() == name.size() + 1 + value.size() && entry.starts_with(name) && entry[name.size()] == '=' &&
        entry.ends_with(value))
      return true;
  }
  return false;
}

void prefer_window_rendering() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto &added = added_rendering_variables();
    added = missing_rendering_variables(Environment::current());
    // The final 0 tells setenv to leave a value that already exists.
    for (const auto &[name, value] : added) ::setenv(name.c_str(), value.c_str(), 0);
  });
}

std::vector<char *> desktop_program_environment() {
  std::vector<char *> entries;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!is_added_entry(*entry, added_rendering_variables())) entries.push_back(*entry);
  entries.push_back(nullptr);
  return entries;
}

}  // namespace tessary::platform
