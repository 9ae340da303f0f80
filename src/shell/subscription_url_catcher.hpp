#pragma once
// The sign-in URL catcher: a vendor's command-line tool that wants to open a sign-in
// page runs this executable as its browser; the URL is written to the file named by
// `TSY_AUTH_URL_FILE`, where the waiting sign-in flow reads it. Nothing is printed.
#include <optional>
#include <string>

namespace tessary::shell {

// Exit code: 0 written, 1 refused or not written. `url_file` is the variable's value.
int catch_subscription_url(const std::string &url, const std::optional<std::string> &url_file);

}  // namespace tessary::shell
