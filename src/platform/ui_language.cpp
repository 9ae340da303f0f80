#include "platform/ui_language.hpp"

#include <cstdlib>

namespace tessary::platform {
namespace {

constexpr std::string_view kFallback = "en-US";

std::string read_locale_environment() {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

std::string ui_language_from_locale(std::string_view locale_name) {
  std::string_view name = locale_name;
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.empty() || name == "C" || name == "POSIX") return std::string(kFallback);
  std::string out(name);
  for (char &c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string system_ui_language() {
  static const std::string language = ui_language_from_locale(read_locale_environment());
  return language;
}

bool is_ui_language(std::string_view code) {
  for (std::string_view known : {"en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"})
    if (code == known) return true;
  return false;
}

}  // namespace tessary::platform
