#pragma once
// The older front end's local storage, written the way it wrote it: a LevelDB database
// under "Local Storage/leveldb" of a data root, keys of the origin "file://" in their
// Latin-1 or UTF-16 form, values with their encoding byte.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "support/test_home.hpp"

namespace tessary::testing {

inline std::filesystem::path legacy_storage_dir(const std::filesystem::path &root) {
  return root / "Local Storage" / "leveldb";
}

// "_file://" NUL 0x01 + Latin-1 bytes (the key must be ASCII or Latin-1 given as bytes).
inline std::string latin1_key(std::string_view key) { return std::string("_file://\0\x01", 10) + std::string(key); }
// "_file://" NUL NUL + UTF-16LE of `units`.
inline std::string utf16_key(const std::u16string &units) {
  std::string out("_file://\0\0", 10);
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}
inline std::string latin1_value(std::string_view text) { return "\x01" + std::string(text); }
inline std::string utf16_value(const std::u16string &units) {
  std::string out(1, '\0');
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

using StoredEntries = std::vector<std::pair<std::string, std::string>>;

// Opens (creating) the database in `dir`; the caller keeps it open as long as it likes.
inline std::unique_ptr<leveldb::DB> open_legacy_db(const std::filesystem::path &dir) {
  std::filesystem::create_directories(dir);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB *db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dir.string(), &db);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return std::unique_ptr<leveldb::DB>(db);
}

inline void put_entries(leveldb::DB &db, const StoredEntries &entries) {
  for (const auto &[key, value] : entries) ASSERT_TRUE(db.Put(leveldb::WriteOptions(), key, value).ok());
}

// A closed database holding "VERSION" = "1" and `entries`; `compact` moves everything
// from the log into table files first.
inline void write_legacy_db(const std::filesystem::path &dir, const StoredEntries &entries, bool compact = false) {
  auto db = open_legacy_db(dir);
  ASSERT_NE(db, nullptr);
  put_entries(*db, {{"VERSION", "1"}});
  put_entries(*db, entries);
  if (compact) db->CompactRange(nullptr, nullptr);
}

// Every file of `dir` with its bytes, to show nothing was changed.
inline std::map<std::string, std::string> directory_bytes(const std::filesystem::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

}  // namespace tessary::testing
