#pragma once
// The page the browser lands on when a sign-in comes back to the callback server, in the
// interface's language ("zh-CN", "zh-TW", "en", "ja", "ko", "fr", "de", "es", "pt-BR";
// any other reads "zh-CN"). In Chinese a failure names its reason; in the other
// languages the page sends the user back to the window, which shows the reason in
// their language.
#include <string>
#include <string_view>
#include <utility>

namespace tessary::accounts {

// The HTTP status and the HTML page.
using SignInPage = std::pair<unsigned, std::string>;

SignInPage sign_in_success_page(std::string_view language);
// `reason` is escaped before it is put into the page.
SignInPage sign_in_failure_page(std::string_view language, std::string_view reason);

// "&", "<", ">", '"' and "'" as HTML entities.
std::string escape_html(std::string_view text);

}  // namespace tessary::accounts
