#pragma once
// The native menus' and dialogs' texts (the menu bar, the tray, the file choosers and the
// startup failure) in the interface's languages ("en", "zh-CN", "zh-TW", "ja",
// "ko", "fr", "de", "es", "pt-BR"). A text is looked up by its Simplified Chinese form,
// which is also what "zh-CN", an unknown language or a text without an entry shows.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::shell {

std::string menu_text(std::string_view language, std::string_view chinese);

// The language the menus follow: the status snapshot's "language" (the user's choice, or
// the system's when there is none); "zh-CN" when the snapshot names none.
std::string menu_language(const nlohmann::json &snapshot);
// `language` when the menus have texts in it, else "zh-CN".
std::string_view known_menu_language(std::string_view language);

}  // namespace tessary::shell
