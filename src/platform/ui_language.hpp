#pragma once
// The interface language the system asks for, mapped onto the nine languages the
// interface is offered in. Read from the locale environment (LC_ALL, then LC_MESSAGES,
// then LANG, as the C library ranks them for messages); an isolated run (--pilot-root)
// may name it in TSY_SYSTEM_LANGUAGE_TEST instead.
#include <string>
#include <string_view>

namespace tessary::platform {

// One of "en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"; computed once
// on first use (thread-safe) and returned as a copy afterwards.
std::string system_ui_language();

// The computation behind `system_ui_language`, run afresh.
std::string system_language();

// The UI language of one locale name or tag ("zh_HK.UTF-8", "pt-PT", "C"): the part
// before the first "." lower-cased with "_" as "-"; Chinese by script, then region;
// otherwise by the first subtag. Never fails: anything unknown gives "en".
std::string ui_language_for_locale(std::string_view locale);

// Whether `code` names one of the nine UI languages.
bool is_ui_language(std::string_view code);

}  // namespace tessary::platform
