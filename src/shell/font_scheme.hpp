#pragma once
// The "tsy-font" scheme: the typefaces compiled into the executable, served to every web
// view so that pages never load a font from anywhere else. A font's file name is the
// lowercase hexadecimal SHA-256 of its bytes followed by ".woff2" (70 characters): a
// changed file gets a new name, which is why the answers may be cached for a year.
//
// Every answer, also a 404, carries Content-Type "font/woff2", Access-Control-Allow-Origin
// "*" and Cache-Control "public, max-age=31536000, immutable".
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_scheme.hpp"

namespace tessary::shell {

// The bytes of "/fonts/<name>" when the table has a file of exactly that name.
using FontLookup = std::function<std::optional<std::string_view>(std::string_view request_path)>;

// 200 with the font for a GET of a known path; 404 with an empty body otherwise.
SchemeAnswer serve_font_scheme(const FontLookup &fonts, std::string_view method, std::string_view path);

struct FontFile {
  std::string name;        // "<sha-256>.woff2"
  std::string_view bytes;  // the WOFF2 file, compiled in
};
// The dashboard's fonts under their content names, in ascending order of name: the
// table the scheme serves while the front end brings none of its own.
const std::vector<FontFile> &dashboard_fonts_by_content();
// `fonts`' file for a request path "/fonts/<name>" (exact match).
std::optional<std::string_view> find_font(const std::vector<FontFile> &fonts, std::string_view request_path);

}  // namespace tessary::shell
