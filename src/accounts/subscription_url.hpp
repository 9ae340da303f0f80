#pragma once
// Vendor login tools open their sign-in address with $BROWSER. Pointed at this
// executable's `--subscription-url` role (the process entry's URL catcher), the address is
// written to the file named by TSY_AUTH_URL_FILE instead, where the sign-in that started
// the tool picks it up.
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::accounts {

// The BROWSER value: the executable's path as one shell word, then " --subscription-url".
// Tools hand BROWSER to a shell, so the path is single-quoted (a quote inside written as
// '\'') and no character of it can end the word or expand.
std::string browser_command_value(const std::filesystem::path &executable);

// "'" + text + "'" with every "'" written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace tessary::accounts
