#pragma once
// The tables that the build generates from the front end (embedded_frontend.cpp):
// the assets, brotli-compressed, in the order of the build's asset list, and the fonts,
// in ascending order of file name. Read only through frontend_assets and frontend_fonts.
#include <cstddef>
#include <string_view>

namespace tessary::shell {

struct FrontendAssetRow {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // brotli stream (RFC 7932)
  std::size_t plain_size;       // bytes after decompression
};

struct EmbeddedFontRow {
  std::string_view name;   // lowercase hex SHA-256 of the bytes + ".woff2"
  std::string_view bytes;  // the WOFF2 file
};

extern const FrontendAssetRow kFrontendAssetRows[];
extern const std::size_t kFrontendAssetCount;
extern const EmbeddedFontRow kEmbeddedFontRows[];
extern const std::size_t kEmbeddedFontCount;

}  // namespace tessary::shell
