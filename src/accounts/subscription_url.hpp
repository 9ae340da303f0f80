#pragma once
// Vendor login tools open their sign-in address with $BROWSER. Pointed at this
// executable's `--subscription-url` role, the address is written to the file named by
// TSY_AUTH_URL_FILE instead, where the sign-in that started the tool picks it up.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::accounts {

// The BROWSER value: the executable's path as one shell word, then " --subscription-url".
// Tools hand BROWSER to a shell, so the path is single-quoted (a quote inside written as
// '\'') and no character of it can end the word or expand.
std::string browser_command_value(const std::filesystem::path &executable);

// "'" + text + "'" with every "'" written as '\''.
std::string shell_quote(std::string_view text);

// The role: accepts an https address, or an http address on 127.0.0.1, and writes it
// (mode 0600) to `url_file`. The process's exit code: 0 when written, 1 otherwise.
int save_subscription_url(std::string_view address, const std::optional<std::string> &url_file);

}  // namespace tessary::accounts
