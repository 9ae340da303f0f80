// The embedded front end: every asset the front-end build wrote comes back from the
// executable's table byte for byte with the type of its extension, and the fonts are
// found only under their exact content-address names.
#include "shell/frontend_assets.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "shell/frontend_fonts.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;

// The build's output directory, set at compile time, is the measure for the table in the
// executable. The fonts lie in its "fonts" folder and have a lookup of their own.
const fs::path kSite = TESSARY_FRONTEND_SITE;

TEST(FrontendAssets, EveryBuiltAssetIsServedWithItsExactBytes) {
  std::size_t files = 0;
  // The iterator does not descend, and the "fonts" folder is skipped as it is no regular file.
  for (const auto &entry : fs::directory_iterator(kSite)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + entry.path().filename().string();
    const auto asset = find_frontend_asset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->body, read_file(entry.path())) << path;
  }
  // The loop shows that each file has an entry. Equal counts add the other direction: an entry
  // left over from a file no longer built would make the table larger.
  EXPECT_EQ(files, frontend_asset_paths().size());
}

TEST(FrontendAssets, TheFourPagesTheEntryAndTheBridgeAreCarried) {
  // Named one by one because the comparison with the directory would still pass if the build
  // stopped writing one of them.
  for (const char *path : {"/index.html", "/licenses.html", "/tray.html", "/recovery.html", "/app.js", "/app.css",
                           "/pilot-bridge.js", "/edition-bootstrap.js", "/icon-runtime.png"}) {
    EXPECT_TRUE(find_frontend_asset(path).has_value()) << path;
  }
}

TEST(FrontendAssets, ContentTypeFollowsTheExtension) {
  struct Case {
    const char *path;
    const char *type;
  };
  for (const Case &c : {Case{"/index.html", "text/html"}, Case{"/app.js", "text/javascript"},
                        Case{"/app.css", "text/css"}, Case{"/icon-runtime.png", "image/png"}}) {
    const auto asset = find_frontend_asset(c.path);
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
  // The type is derived from the path alone, with no such asset needed. "/html" has no dot, so its
  // name is not taken for an extension.
  EXPECT_EQ(content_type_for_path("/x.bin"), "application/octet-stream");
  EXPECT_EQ(content_type_for_path("/html"), "application/octet-stream");
}

TEST(FrontendAssets, PathsThatNameNoAssetFindNothing) {
  // Lookup is by exact text: case, a trailing slash, a query or ".." are not tidied up first.
  // Fonts are not found through this table either.
  for (const char *path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/app.css?v=1", "/fonts/x.woff2",
                           "/../index.html", "//index.html"}) {
    EXPECT_FALSE(find_frontend_asset(path).has_value()) << path;
  }
}

TEST(FrontendAssets, ThePngIconIsAPng) {
  const auto icon = find_frontend_asset("/icon-runtime.png");
  ASSERT_TRUE(icon.has_value());
  // The eight bytes of the PNG signature, which begins with a byte outside ASCII.
  EXPECT_EQ(icon->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(EmbeddedFonts, EveryFontIsFoundUnderItsSha256Name) {
  std::size_t fonts = 0;
  for (const auto &entry : fs::directory_iterator(kSite / "fonts")) {
    ++fonts;
    const std::string name = entry.path().filename().string();
    const auto bytes = embedded_font("/fonts/" + name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(*bytes, read_file(entry.path()));
    // The signature at the start of every WOFF2 file.
    EXPECT_EQ(bytes->substr(0, 4), "wOF2");
    // The name is the lower-case SHA-256 of the content plus the extension, so changed bytes under
    // an old name fail here.
    EXPECT_EQ(base::sha256_hex(*bytes) + ".woff2", name);
  }
  // An empty folder would pass the loop without a single check; at least four fonts are required.
  EXPECT_GT(fonts, 3u);
}

TEST(EmbeddedFonts, NamesThatAreNotExactMatchesFindNothing) {
  std::string name;
  // One font is enough, whichever the iterator gives first.
  for (const auto &entry : fs::directory_iterator(kSite / "fonts")) {
    name = entry.path().filename().string();
    break;
  }
  ASSERT_FALSE(name.empty());
  std::string upper = name;
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The extension, six characters long, is put back in lower case, so "ab12.woff2" becomes
  // "AB12.woff2" and only the digest's case differs.
  upper.replace(upper.size() - 6, 6, ".woff2");
  const std::string bare = name.substr(0, name.size() - 6);
  for (const std::string &path : {"/fonts/" + upper, "/fonts/" + bare, "/" + name, name, "/fonts//" + name,
                                  "/fonts/" + name + "?v=1", std::string("/fonts/")}) {
    EXPECT_FALSE(embedded_font(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace tessary::shell
