#include "store/json_document_cache.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

class JsonDocumentCacheTest : public testing::TempHome {};

TEST_F(JsonDocumentCacheTest, UnchangedFileIsServedFromMemory) {
  const fs::path path = dir("data") / "models.json";
  write_file(path, R"({"v":1})");
  const auto first = cached_json_document(path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["v"], 1);
  // Same size and the same modification time: what was parsed before is what counts,
  // so the bytes on disk are not read again.
  const fs::file_time_type stamp = fs::last_write_time(path);
  write_file(path, R"({"v":2})");
  fs::last_write_time(path, stamp);
  const auto again = cached_json_document(path);
  EXPECT_EQ(again.get(), first.get());
}

TEST_F(JsonDocumentCacheTest, ChangedRemovedAndBrokenFilesAreSeen) {
  const fs::path path = dir("data") / "models.json";
  write_file(path, R"({"v":1})");
  const fs::file_time_type stamp = fs::last_write_time(path);
  ASSERT_NE(cached_json_document(path), nullptr);

  write_file(path, R"({"v":22})");  // another size
  fs::last_write_time(path, stamp);
  EXPECT_EQ((*cached_json_document(path))["v"], 22);

  write_file(path, R"({"v":33})");  // the same size, a later time
  fs::last_write_time(path, stamp + std::chrono::seconds(5));
  EXPECT_EQ((*cached_json_document(path))["v"], 33);

  write_file(path, "{not json");
  EXPECT_EQ(cached_json_document(path), nullptr);
  fs::remove(path);
  EXPECT_EQ(cached_json_document(path), nullptr);
  write_file(path, R"({"v":4})");
  ASSERT_NE(cached_json_document(path), nullptr);
  EXPECT_EQ((*cached_json_document(path))["v"], 4);
}

}  // namespace
}  // namespace tessary::store
