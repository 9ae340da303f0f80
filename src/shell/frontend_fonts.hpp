#pragma once
// The front end's fonts, compiled into the executable and served by the font scheme
// under "/fonts/{file name}", the name being the lowercase hexadecimal SHA-256 of the
// file's bytes followed by ".woff2" (a content address: a changed file has a new name).
#include <optional>
#include <string_view>

namespace tessary::shell {

// The WOFF2 bytes for a request path: the path must begin with "/fonts/" and the rest
// must equal a file name of the table exactly; nullopt otherwise.
std::optional<std::string_view> embedded_font(std::string_view request_path);

}  // namespace tessary::shell
