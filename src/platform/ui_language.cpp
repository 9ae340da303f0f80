/*
 * Turns the process's arguments and environment into one of nine fixed language codes. The sources
 * are tried in turn, and the first that yields text goes through `ui_language_for_locale`, whose
 * result ends the search even when it is only the "en" fallback. Variables are read through one
 * helper that treats malformed UTF-8 as unset. `system_ui_language` keeps its first answer for the
 * life of the process, while `system_language` computes a new one on every call.
 */
#include "platform/ui_language.hpp"

#include <optional>

#include "base/ascii_text.hpp"
#include "base/utf8_text.hpp"
#include "platform/process_args.hpp"

namespace tessary::platform {
namespace {

constexpr const char *kTestOverride = "TSY_SYSTEM_LANGUAGE_TEST";
constexpr const char *kPreferredLanguages = "LANGUAGE";

std::optional<std::string> text_variable(const Environment &environment, const char *name) {
  std::optional<std::string> value = environment.get(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The first entry of the colon-separated preference list that holds a language.
std::optional<std::string> first_preferred_language(std::string_view list) {
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    // After the last entry there is no colon; the empty view ends the loop.
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    const std::size_t first = entry.find_first_not_of(" \t\",");
    if (first == std::string_view::npos) continue;
    // Quotes may surround the whole list: `"fr:de"` is cut at the colon to `"fr`, which trims to
    // `fr`.
    entry = entry.substr(first, entry.find_last_not_of(" \t\",") - first + 1);
    return std::string(entry);
  }
  return std::nullopt;
}

std::string read_locale_environment(const Environment &environment) {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = text_variable(environment, name);
    // A variable that is set but empty does not decide; the next one is tried.
    if (value && !value->empty()) return *value;
  }
  return "en";
}

// The parts are views into `tag`, which must outlive them. There is at least one part even for an
// empty tag, so a caller may take `front()` unchecked.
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
    // The script outranks the region: "zh-hans-hk" gives "zh-CN", although "hk" alone would give
    // "zh-TW".
    if (tag.find("hans") != std::string::npos) return "zh-CN";
    if (tag.find("hant") != std::string::npos) return "zh-TW";
    for (std::string_view part : parts)
      if (part == "tw" || part == "hk" || part == "mo") return "zh-TW";
    return "zh-CN";
  }
  const std::string_view first = parts.front();
  for (std::string_view code : {"ja", "ko", "fr", "de", "es"})
    if (first == code) return std::string(code);
  // Portuguese is offered in one form, so "pt-pt" lands here too.
  if (first == "pt") return "pt-BR";
  return "en";
}

std::string system_language(const std::vector<std::string> &arguments, const Environment &environment) {
  if (has_argument(arguments, "--pilot-root")) {
    if (auto chosen = text_variable(environment, kTestOverride)) return ui_language_for_locale(*chosen);
  }
  if (auto list = text_variable(environment, kPreferredLanguages))
    if (auto preferred = first_preferred_language(*list)) return ui_language_for_locale(*preferred);
  return ui_language_for_locale(read_locale_environment(environment));
}

std::string system_language() { return system_language(process_arguments(), Environment::current()); }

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
