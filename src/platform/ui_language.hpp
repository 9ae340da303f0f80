#pragma once
// The interface language the system asks for, mapped onto the nine languages the
// interface is offered in. In order:
//   1. an isolated run (--pilot-root among the arguments) may name it in
//      TSY_SYSTEM_LANGUAGE_TEST;
//   2. the desktop's ordered list of preferred languages, LANGUAGE ("fr:de:en"): its
//      first entry that is not empty once spaces, quotes and commas are stripped;
//   3. the locale, LC_ALL, then LC_MESSAGES, then LANG (as the C library ranks them for
//      messages); "en" when none is set.
// A value that is not valid UTF-8 counts as not set.
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace tessary::platform {

// One of "en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"; computed once
// on first use (thread-safe) and returned as a copy afterwards.
std::string system_ui_language();

// The computation behind `system_ui_language`, run afresh on this process.
std::string system_language();
// The same on given arguments (argv) and environment.
std::string system_language(const std::vector<std::string> &arguments, const Environment &environment);

// The UI language of one locale name or tag ("zh_HK.UTF-8", "pt-PT", "C"): the part
// before the first "." lower-cased with "_" as "-"; Chinese by script, then region;
// otherwise by the first subtag. Never fails: anything unknown gives "en".
std::string ui_language_for_locale(std::string_view locale);

// Whether `code` names one of the nine UI languages.
bool is_ui_language(std::string_view code);

}  // namespace tessary::platform
