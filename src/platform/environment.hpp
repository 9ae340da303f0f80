#pragma once
// A copy of environment variables taken once and handed to the code that derives
// locations from them, so that a search never reads the live process environment
// behind its caller's back and a test can describe a whole machine in a map.
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<const std::string, std::string>> variables) : variables_(variables) {}

  // The variables of this process at the moment of the call.
  static Environment current();

  // The value when the variable is set (possibly to the empty text).
  std::optional<std::string> get(std::string_view name) const;
  // The value when it is set, not empty and begins with "/".
  std::optional<std::string> absolute_path(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

// The environment of this process as a map (the first definition of a name wins, as
// getenv sees it).
std::map<std::string, std::string> current_environment();

}  // namespace tessary::platform
