#include "shell/frontend_source.hpp"

#include <cstdlib>

#include "platform/process_args.hpp"

// The front end's tables plug in here, and only here, once its modules exist.
#if __has_include("shell/frontend_assets.hpp")
#include "shell/frontend_assets.hpp"
#define TESSARY_EMBEDDED_FRONTEND 1
#endif
#if __has_include("shell/frontend_fonts.hpp")
#include "shell/frontend_fonts.hpp"
#define TESSARY_EMBEDDED_FRONTEND_FONTS 1
#endif

namespace tessary::shell {

AssetSource embedded_asset_source() {
#ifdef TESSARY_EMBEDDED_FRONTEND
  return [](std::string_view path) -> std::optional<ServedAsset> {
    auto asset = find_frontend_asset(path);
    if (!asset) return std::nullopt;
    return ServedAsset{std::move(asset->content_type), std::move(asset->body)};
  };
#else
  // A build without the front end answers every page with 404.
  return {};
#endif
}

FontLookup embedded_font_lookup() {
#ifdef TESSARY_EMBEDDED_FRONTEND_FONTS
  return [](std::string_view path) { return embedded_font(path); };
#else
  return [](std::string_view path) { return find_font(dashboard_fonts_by_content(), path); };
#endif
}

AssetSource asset_source_for_run(const std::vector<std::string> &arguments) {
  const bool self_test = platform::argument_value(arguments, "--pilot-root").has_value() &&
                         platform::has_argument(arguments, "--smoke");
  const char *directory = std::getenv(kTestFrontendVariable);
  if (self_test && directory != nullptr && directory[0] == '/') return directory_asset_source(directory);
  return embedded_asset_source();
}

}  // namespace tessary::shell
