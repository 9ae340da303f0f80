/*
 * Resolves a font request path against the generated font table by comparing names one by one; the
 * returned view points at the table's bytes, without a copy.
 */
#include "shell/frontend_fonts.hpp"

#include "shell/frontend_tables.hpp"

namespace tessary::shell {

std::optional<std::string_view> embedded_font(std::string_view request_path) {
  constexpr std::string_view kPrefix = "/fonts/";
  if (!request_path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = request_path.substr(kPrefix.size());
  for (std::size_t i = 0; i < kEmbeddedFontCount; ++i) {
    if (kEmbeddedFontRows[i].name == name) return kEmbeddedFontRows[i].bytes;
  }
  return std::nullopt;
}

}  // namespace tessary::shell
