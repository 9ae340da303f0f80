#include "store/json_document_cache.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/state_files.hpp"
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

// A file this process replaced is read again even when the file in place looks exactly
// like the one read before: here the old inode comes back (as a file system may hand a
// freed inode to the next new file) with the same size and time, and only the replace
// itself tells that the text changed.
TEST_F(JsonDocumentCacheTest, FileReplacedByThisProcessIsReadAgain) {
  const fs::path path = dir("data") / "models.json";
  const fs::path kept = dir("data") / "kept.json";
  write_file(path, R"({"v":1})");
  const fs::file_time_type stamp = fs::last_write_time(path);
  ASSERT_EQ((*cached_json_document(path))["v"], 1);
  fs::create_hard_link(path, kept);
  write_file(kept, R"({"v":2})");  // the same inode, size and time as what was read
  fs::last_write_time(kept, stamp);
  ASSERT_TRUE(replace_file_atomically(path, R"({"v":3})").ok());
  fs::rename(kept, path);
  EXPECT_EQ((*cached_json_document(path))["v"], 2);
}

TEST_F(JsonDocumentCacheTest, ForgottenFileIsReadAgain) {
  const fs::path path = dir("data") / "models.json";
  write_file(path, R"({"v":1})");
  const fs::file_time_type stamp = fs::last_write_time(path);
  ASSERT_EQ((*cached_json_document(path))["v"], 1);
  write_file(path, R"({"v":2})");
  fs::last_write_time(path, stamp);
  forget_cached_json_document(path);
  EXPECT_EQ((*cached_json_document(path))["v"], 2);
}

}  // namespace
}  // namespace tessary::store
