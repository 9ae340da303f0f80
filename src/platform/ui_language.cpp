#include "platform/ui_language.hpp"

#include <cstdlib>
#include <vector>

#include "base/ascii_text.hpp"
#include "platform/process_args.hpp"

namespace tessary::platform {
namespace {

constexpr const char *kTestOverride = "TSY_SYSTEM_LANGUAGE_TEST";

std::string read_locale_environment() {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "en";
}

std::vector<std::string_view> subtags(std::string_view tag) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= tag.size()) {
    const std::size_t dash = tag.find('-', start);
    const std::size_t end = dash == std::string_view::npos ? tag.size() : dash;
    parts.push_back(tag.substr(start, end - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts;
}

}  // namespace

std::string ui_language_for_locale(std::string_view locale) {
  std::string_view head = locale.substr(0, locale.find('.'));
  std::string tag = base::lower_ascii(head.empty() ? std::string_view("en") : head);
  for (char &c : tag)
    if (c == '_') c = '-';
  const std::vector<std::string_view> parts = subtags(tag);
  if (tag.starts_with("zh")) {
    if (tag.find("hans") != std::string::npos) return "zh-CN";
    if (tag.find("hant") != std::string::npos) return "zh-TW";
    for (std::string_view part : parts)
      if (part == "tw" || part == "hk" || part == "mo") return "zh-TW";
    return "zh-CN";
  }
  const std::string_view first = parts.front();
  for (std::string_view code : {"ja", "ko", "fr", "de", "es"})
    if (first == code) return std::string(code);
  if (first == "pt") return "pt-BR";
  return "en";
}

std::string system_language() {
  if (process_has_argument("--pilot-root")) {
    const char *chosen = std::getenv(kTestOverride);
    if (chosen != nullptr) return ui_language_for_locale(chosen);
  }
  return ui_language_for_locale(read_locale_environment());
}

std::string system_ui_language() {
  static const std::string language = system_language();
  return language;
}

bool is_ui_language(std::string_view code) {
  for (std::string_view known : {"en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"})
    if (code == known) return true;
  return false;
}

}  // namespace tessary::platform
