#pragma once
// The user's interface language, read from the locale environment (LC_ALL, then
// LC_MESSAGES, then LANG, as the C library ranks them for messages).
#include <string>
#include <string_view>

namespace tessary::platform {

// BCP 47 form of the system's UI language ("zh-CN", "en-US"); computed once on first
// use and returned as a copy afterwards.
std::string system_ui_language();

// The conversion behind `system_ui_language`, for one locale name such as
// "zh_CN.UTF-8@pinyin": encoding and modifier dropped, "_" written as "-". The
// portable "C"/"POSIX" locales and empty names give "en-US".
std::string ui_language_from_locale(std::string_view locale_name);

// Whether `code` names one of the languages the interface is offered in: "en", "zh-CN",
// "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR".
bool is_ui_language(std::string_view code);

}  // namespace tessary::platform
