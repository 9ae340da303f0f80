/*
 * Answers font requests from a lookup function and supplies one possible table for it, the
 * dashboard's fonts named by their digest. The lookup matches the request path against that table,
 * and the answer copies the bytes found into its body.
 */
#include "shell/font_scheme.hpp"

#include <algorithm>

#include "base/digest.hpp"
#include "dashboard/dashboard_server.hpp"

namespace tessary::shell {

SchemeAnswer serve_font_scheme(const FontLookup &fonts, std::string_view method, std::string_view path) {
  SchemeAnswer answer;
  // An empty lookup function is tested before the call, since calling it would throw; it ends as a
  // 404 like an unknown path.
  std::optional<std::string_view> font = method == "GET" && fonts ? fonts(path) : std::nullopt;
  if (font) {
    answer.body = std::string(*font);
  } else {
    answer.status = 404;
  }
  answer.content_type = "font/woff2";
  answer.headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "public, max-age=31536000, immutable"}};
  return answer;
}

// The table is built on the first call and lives until the process ends, so the returned reference
// and the views into it stay valid.
const std::vector<FontFile> &dashboard_fonts_by_content() {
  // Names are computed once; the bytes stay where the executable keeps them.
  static const std::vector<FontFile> table = [] {
    std::vector<FontFile> files;
    for (const dashboard::EmbeddedFontFile &file : dashboard::embedded_font_files())
      files.push_back({base::sha256_hex(file.bytes) + ".woff2", file.bytes});
    std::sort(files.begin(), files.end(), [](const FontFile &a, const FontFile &b) { return a.name < b.name; });
    return files;
  }();
  return table;
}

std::optional<std::string_view> find_font(const std::vector<FontFile> &fonts, std::string_view request_path) {
  constexpr std::string_view kPrefix = "/fonts/";
  if (!request_path.starts_with(kPrefix)) return std::nullopt;
  // "/fonts/ab.woff2" leaves "ab.woff2"; a query or a further folder stays in the name and so
  // matches nothing.
  const std::string_view name = request_path.substr(kPrefix.size());
  for (const FontFile &file : fonts)
    if (file.name == name) return file.bytes;
  return std::nullopt;
}

}  // namespace tessary::shell
