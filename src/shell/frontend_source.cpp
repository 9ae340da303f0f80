/*
 * Chooses where a run's pages come from and wraps the embedded tables in the function types that
 * the schemes call. Pages are looked up anew on each call, and their type and body are moved into
 * the answer.
 */
#include "shell/frontend_source.hpp"

#include <cstdlib>

#include "platform/process_args.hpp"
#include "shell/frontend_assets.hpp"
#include "shell/frontend_fonts.hpp"

namespace tessary::shell {

AssetSource embedded_asset_source() {
  return [](std::string_view path) -> std::optional<ServedAsset> {
    auto asset = find_frontend_asset(path);
    if (!asset) return std::nullopt;
    return ServedAsset{std::move(asset->content_type), std::move(asset->body)};
  };
}

FontLookup embedded_font_lookup() {
  return [](std::string_view path) { return embedded_font(path); };
}

bool serves_test_frontend(const std::vector<std::string> &arguments) {
  const bool self_test =
      platform::argument_value(arguments, "--pilot-root").has_value() && platform::has_argument(arguments, "--smoke");
  const char *directory = std::getenv(kTestFrontendVariable);
  // A relative or empty value does not count, so the run then keeps the embedded pages.
  return self_test && directory != nullptr && directory[0] == '/';
}

AssetSource asset_source_for_run(const std::vector<std::string> &arguments) {
  // The check has just found the variable set, so getenv does not answer null here.
  if (serves_test_frontend(arguments)) return directory_asset_source(std::getenv(kTestFrontendVariable));
  return embedded_asset_source();
}

}  // namespace tessary::shell
