/*
 * Puts different cache files into a temporary data directory and reads them through
 * `read_model_capabilities`. A cache with usable content replaces the built-in document, one with
 * unusable content gives way to it, and one that may not be read is an error. The entry count
 * tells the two sources apart: the caches here hold at most one entry, the built-in document more
 * than 500.
 */
#include "catalog/model_capabilities.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::write_file;

class ModelCapabilitiesTest : public tessary::testing::TempHome {};

TEST_F(ModelCapabilitiesTest, MissingCacheGivesTheBuiltInDocument) {
  auto document = read_model_capabilities(dir("data"));
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ((*document)["version"], 1);
  EXPECT_GT((*document)["modelsDev"].size(), 500u);
}

TEST_F(ModelCapabilitiesTest, CurrentCacheIsUsedWithoutLitellm) {
  write_file(dir("data") / kCapabilityCacheFile,
             R"({"version": 1, "litellm": {}, "savedAt": "x",
                 "modelsDev": [{"modelId": "m", "canonicalModelId": "v/m"}]})");
  auto document = read_model_capabilities(dir("data"));
  ASSERT_TRUE(document.ok());
  EXPECT_FALSE(document->contains("litellm"));
  EXPECT_EQ((*document)["savedAt"], "x");
  EXPECT_EQ((*document)["modelsDev"].size(), 1u);
}

TEST_F(ModelCapabilitiesTest, OutdatedOrBrokenCachesAreIgnored) {
  // Each text breaks one condition: the version number, the canonical id, the list type, the
  // version's type, and JSON syntax.
  const char *texts[] = {
      R"({"version": 2, "modelsDev": [{"canonicalModelId": "v/m"}]})",
      R"({"version": 1, "modelsDev": [{"modelId": "older form without canonical ids"}]})",
      R"({"version": 1, "modelsDev": {}})",
      R"({"version": "1", "modelsDev": [{"canonicalModelId": "v/m"}]})",
      "not json",
  };
  for (const char *text : texts) {
    write_file(dir("data") / kCapabilityCacheFile, text);
    auto document = read_model_capabilities(dir("data"));
    ASSERT_TRUE(document.ok()) << text;
    EXPECT_GT((*document)["modelsDev"].size(), 500u) << text;
  }
}

TEST_F(ModelCapabilitiesTest, SymlinkedCacheIsAReadFailure) {
  // The link's target would be a valid cache, so the failure can come only from the link.
  write_file(dir("elsewhere") / "cache.json", R"({"version": 1, "modelsDev": [{"canonicalModelId": "v/m"}]})");
  std::filesystem::create_symlink(dir("elsewhere") / "cache.json", dir("data") / kCapabilityCacheFile);
  auto document = read_model_capabilities(dir("data"));
  ASSERT_FALSE(document.ok());
  EXPECT_FALSE(document.error().empty());
}

}  // namespace
}  // namespace tessary::catalog
