/*
 * Finds an embedded asset by a linear search of the generated table, unpacks its brotli stream and
 * adds the content type derived from its extension. Each lookup returns its own copy of the body,
 * so callers share nothing but the constant table.
 */
#include "shell/frontend_assets.hpp"

#include <cstdint>

#include <brotli/decode.h>

#include "shell/frontend_tables.hpp"

namespace tessary::shell {

namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

constexpr TypeRow kTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},     {".png", "image/png"},
    {".json", "application/json"}, {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
};

std::optional<std::string> decompress(const FrontendAssetRow &row) {
  std::string plain(row.plain_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. With a
  // recorded size of 100, a stream of 90 bytes fails the size comparison and one of 110 fails in
  // the decoder.
  std::size_t size = plain.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(row.compressed.size(), reinterpret_cast<const uint8_t *>(row.compressed.data()), &size,
                              reinterpret_cast<uint8_t *>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != row.plain_size) return std::nullopt;
  return plain;
}

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
  // The comparison is case-sensitive and looks at the end of the path: "/data.json" does not match
  // ".js", while "/A.HTML" falls through to the default.
  for (const auto &row : kTypes) {
    if (path.ends_with(row.extension)) return row.type;
  }
  return "application/octet-stream";
}

std::optional<FrontendAsset> find_frontend_asset(std::string_view path) {
  for (std::size_t i = 0; i < kFrontendAssetCount; ++i) {
    const auto &row = kFrontendAssetRows[i];
    if (row.path != path) continue;
    auto body = decompress(row);
    if (!body) return std::nullopt;
    return FrontendAsset{std::string(row.path), std::string(content_type_for_path(row.path)), std::move(*body)};
  }
  return std::nullopt;
}

std::vector<std::string_view> frontend_asset_paths() {
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < kFrontendAssetCount; ++i) paths.push_back(kFrontendAssetRows[i].path);
  return paths;
}

}  // namespace tessary::shell
