/*
 * Calls the handlers for page and font requests directly with a method and a path, then checks the
 * status, body, type and headers of the returned SchemeAnswer. Both handlers get their content
 * from a callable that is handed in: a two-entry table, a temporary directory, the embedded fonts,
 * or an empty callable for a build without content. The directory source is also asked on its own,
 * because it decides which paths may reach the disk. Refusals are checked for headers too, since a
 * refused answer has to carry the same policy or access headers as a served one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "dashboard/dashboard_server.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/font_scheme.hpp"
#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char *kPolicy = "default-src 'self'";

// Names are compared exactly, case included, and the first match wins. A missing header gives the
// same "" as an empty one, so comparing with a non-empty value also proves that the header is
// there.
std::string header(const SchemeAnswer &answer, const std::string &name) {
  for (const auto &[key, value] : answer.headers)
    if (key == name) return value;
  return "";
}

// Knows "/index.html" but neither "/" nor "", so the 200 answers for those two paths below depend
// on serve_asset_scheme turning them into the index page.
AssetSource table_source() {
  return [](std::string_view path) -> std::optional<ServedAsset> {
    if (path == "/index.html") return ServedAsset{"text/html; charset=utf-8", "<p>page</p>"};
    if (path == "/app.js") return ServedAsset{"text/javascript; charset=utf-8", "run()"};
    return std::nullopt;
  };
}

TEST(AssetScheme, EveryAnswerCarriesThePolicy) {
  struct Case {
    const char *method;
    const char *path;
    int status;
    std::string body;
  };
  // The 405 rows ask for a page that exists, which shows that the method alone is enough to refuse
  // them.
  const Case cases[] = {
      {"GET", "/index.html", 200, "<p>page</p>"},
      {"GET", "/", 200, "<p>page</p>"},
      {"GET", "", 200, "<p>page</p>"},
      {"GET", "/app.js", 200, "run()"},
      {"GET", "/missing.js", 404, "Not Found"},
      {"POST", "/index.html", 405, "Method Not Allowed"},
      {"HEAD", "/index.html", 405, "Method Not Allowed"},
  };
  for (const Case &c : cases) {
    SchemeAnswer answer = serve_asset_scheme(table_source(), c.method, c.path, kPolicy);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), kPolicy) << c.method << " " << c.path;
  }
  EXPECT_EQ(serve_asset_scheme(table_source(), "GET", "/app.js", kPolicy).content_type,
            "text/javascript; charset=utf-8");
}

TEST(AssetScheme, WithoutAFrontEndEveryPageIsMissing) {
  // A default-constructed source has nothing to call, so the 404 and its policy header must come
  // from serve_asset_scheme itself.
  SchemeAnswer answer = serve_asset_scheme(AssetSource(), "GET", "/index.html", kPolicy);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(header(answer, "Content-Security-Policy"), kPolicy);
}

TEST(AssetScheme, ContentTypeFollowsTheExtension) {
  // "/a/b.JS" shows that the extension's case is ignored, and "/png" that a name without a dot is
  // not taken for an extension.
  const std::pair<const char *, const char *> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/b.JS", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/f.woff2", "font/woff2"},
      {"/i.png", "image/png"},
      {"/png", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/x.json", "application/json"},
  };
  for (const auto &[path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

class DirectorySource : public testing::TempHome {};

TEST_F(DirectorySource, ServesPlainFilesAndNothingOutsideOrHidden) {
  const fs::path pages = dir("pages");
  write_file(pages / "index.html", "home");
  write_file(pages / "js" / "app.js", "code");
  write_file(pages / ".secret", "hidden");
  write_file(dir("outside") / "private.txt", "private");
  // Both links lie inside the served directory and lead out of it, so looking for ".." in the
  // requested path would not catch them.
  fs::create_symlink(dir("outside") / "private.txt", pages / "link.txt");
  fs::create_directory_symlink(dir("outside"), pages / "linked");
  AssetSource source = directory_asset_source(pages);

  // Stops the test on an empty optional before the next line reads through it.
  ASSERT_TRUE(source("/index.html"));
  EXPECT_EQ(source("/index.html")->body, "home");
  EXPECT_EQ(source("/js/app.js")->content_type, "text/javascript; charset=utf-8");
  // "/js/../index.html" would resolve to a served file and is still refused: ".." is rejected, not
  // resolved. "/" is refused as well, because the index page is chosen in serve_asset_scheme and
  // not in the source.
  for (const char *refused :
       {"/../outside/private.txt", "/js/../index.html", "/.secret", "/link.txt", "/linked/private.txt", "/js", "/",
        "//index.html", "/index.html/", "/%2e%2e/x", "index.html", "/js/missing.js"})
    EXPECT_FALSE(source(refused)) << refused;
}

TEST(FontScheme, WithoutATableEveryFontIsMissing) {
  SchemeAnswer answer = serve_font_scheme(FontLookup(), "GET", "/fonts/x.woff2");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), "*");
}

TEST(FontScheme, NamesAreTheSha256OfTheBytesInAscendingOrder) {
  const auto &table = dashboard_fonts_by_content();
  ASSERT_EQ(table.size(), dashboard::embedded_font_files().size());
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    // 64 hexadecimal digits of the SHA-256 plus the 6 characters of ".woff2".
    EXPECT_EQ(table[i].name.size(), 70u);
    EXPECT_EQ(table[i].name, base::sha256_hex(table[i].bytes) + ".woff2");
    // The signature that opens a WOFF2 file.
    EXPECT_EQ(table[i].bytes.substr(0, 4), "wOF2");
    // Strictly ascending, so two entries with the same name would fail too.
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, table[i].name);
    }
  }
}

TEST(FontScheme, OnlyAnExactGetOfAKnownNameFindsAFont) {
  const FontFile &font = dashboard_fonts_by_content().front();
  const FontLookup fonts = [](std::string_view path) { return find_font(dashboard_fonts_by_content(), path); };
  const std::string path = "/fonts/" + font.name;
  SchemeAnswer found = serve_font_scheme(fonts, "GET", path);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, font.bytes);
  EXPECT_EQ(found.content_type, "font/woff2");

  // The first 64 characters are the digest without ".woff2". In upper case it still names the same
  // bytes, but the lookup wants the exact spelling.
  std::string upper = font.name.substr(0, 64);
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<const char *, std::string> refused[] = {
      {"GET", "/fonts/" + upper + ".woff2"},
      {"GET", "/fonts/" + font.name.substr(0, 64)},
      {"GET", "/" + font.name},
      {"GET", "/fonts/DejaVuSans.woff2"},
      {"GET", "/fonts/" + font.name + "/"},
      {"POST", path},
      {"HEAD", path},
  };
  // Unlike the asset scheme, a wrong method gives 404 here, not 405. The body is empty while the
  // type, access and cache headers stay those of a found font.
  for (const auto &[method, target] : refused) {
    SchemeAnswer answer = serve_font_scheme(fonts, method, target);
    EXPECT_EQ(answer.status, 404) << method << " " << target;
    EXPECT_EQ(answer.body, "") << method << " " << target;
    EXPECT_EQ(answer.content_type, "font/woff2") << method << " " << target;
    EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), "*") << method << " " << target;
    EXPECT_EQ(header(answer, "Cache-Control"), "public, max-age=31536000, immutable") << method << " " << target;
  }
  EXPECT_EQ(header(found, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(found, "Cache-Control"), "public, max-age=31536000, immutable");
}

}  // namespace
}  // namespace tessary::shell
