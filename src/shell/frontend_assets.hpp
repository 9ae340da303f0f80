#pragma once
// The embedded front end: the pages, scripts, stylesheet and icon that the window shell
// serves under its asset scheme. Each asset is stored brotli-compressed and decompressed
// on every lookup (nothing is cached).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell {

struct FrontendAsset {
  std::string path;          // "/index.html"
  std::string content_type;  // from the extension: text/html, text/javascript, text/css, image/png ...
  std::string body;          // decompressed bytes
};

// Looks an asset up by URL path only (the caller leaves the query out); nullopt when the
// path names no asset, or when its stored bytes do not decompress to their recorded size.
std::optional<FrontendAsset> find_frontend_asset(std::string_view path);

// The content type for a path's extension; "application/octet-stream" for any other.
std::string_view content_type_for_path(std::string_view path);

// The paths of all embedded assets, in the table's order.
std::vector<std::string_view> frontend_asset_paths();

}  // namespace tessary::shell
