/*
 * Reads a list of named preferences out of a LevelDB database, through the real executable as a
 * child process and by calling read_legacy_renderer_preferences directly. Tests write a database
 * with the helpers of legacy_local_storage.hpp, run the read, and compare the whole JSON line, its
 * parsed values or the exact error text. Where the source digest is part of the answer, it is
 * worked out again from the files on disk after the read. Some tests also compare the directory
 * byte for byte before and after, because reading must leave the source as it was.
 */
#include "shell/legacy_renderer_worker.hpp"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "core/legacy_leveldb_copy.hpp"
#include "legacy_local_storage.hpp"
#include "platform/child_process.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::latin1_key;
using testing::latin1_value;
using testing::utf16_key;
using testing::utf16_value;

constexpr const char *kTheme = "tessary.theme";
// The list is passed as JSON text, both on the command line and in direct calls. No test stores
// tessary.language, so reads with this list also show that a key without an entry is left out of
// the values.
const std::string kKeys = R"(["tessary.language","tessary.sidebar","tessary.theme"])";

class LegacyRendererWorker : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Only the path is formed here. The folder is made by open_legacy_db, so a test that writes no
    // database finds nothing there.
    db_dir_ = testing::legacy_storage_dir(dir("root"));
  }
  // The fingerprint of the database files as they are on disk now.
  std::string disk_fingerprint() const {
    std::map<std::string, std::string> files;
    // The lock file and LevelDB's own log texts hold no stored entries, and opening the database
    // can rewrite them, so they stay out of the digest.
    for (const auto &[name, bytes] : testing::directory_bytes(db_dir_))
      if (name != "LOCK" && name != "LOG" && name != "LOG.old") files[name] = bytes;
    return core::legacy_leveldb_fingerprint(files);
  }
  platform::ChildResult run_worker(const std::string &keys) const {
    platform::ChildSpec spec;
    spec.argv = {TESSARY_BINARY_PATH, "--legacy-renderer-worker", db_dir_.string(), "--renderer-keys", keys};
    spec.timeout = std::chrono::seconds(60);
    auto run = platform::run_child(spec);
    EXPECT_TRUE(run.ok());
    // A child that could not be run has already been recorded as a failure, and the empty result
    // lets the caller go on without reading a value that is not there.
    return run.ok() ? *run : platform::ChildResult{};
  }
  fs::path db_dir_;
};

TEST(LegacyLevelDbFingerprint, LengthsAndBytesOfEachFileInNameOrder) {
  // Writes a number as eight bytes, lowest first: 10 becomes 0A followed by seven zero bytes.
  auto le64 = [](std::uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out;
  };
  // Each file adds name length, name, content length and content. The lengths are 10 for
  // "000003.log", 3 for "abc", 7 for "CURRENT" and 16 for the manifest name with its newline; they
  // keep a name from running into the bytes after it.
  const std::string expected = base::sha256_hex(le64(10) + "000003.log" + le64(3) + "abc" + le64(7) + "CURRENT" +
                                                le64(16) + "MANIFEST-000002\n");
  EXPECT_EQ(core::legacy_leveldb_fingerprint({{"000003.log", "abc"}, {"CURRENT", "MANIFEST-000002\n"}}), expected);
}

TEST_F(LegacyRendererWorker, ChildPrintsTheValuesAsOneLine) {
  // One entry in each encoding, so a single run has to decode both forms.
  testing::write_legacy_db(db_dir_, {{latin1_key(kTheme), latin1_value("night")},
                                     {utf16_key(u"tessary.sidebar"), utf16_value(u"collapsed")}});
  auto run = run_worker(kKeys);
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  // The match is exact: members in alphabetical order, no spaces, one newline at the end. The
  // digest is taken after the child has ended, so it would differ if the child had altered a
  // counted file.
  EXPECT_EQ(run.standard_output,
            R"({"sourceSha256":")" + disk_fingerprint() +
                R"(","status":"read","values":{"tessary.sidebar":"collapsed","tessary.theme":"night"},"version":1})"
                "\n");
  EXPECT_EQ(run.standard_error, "");
}

TEST_F(LegacyRendererWorker, ChildFailureIsOneFixedLineAndExitTwo) {
  // "blue" is not an accepted theme. A direct call names that reason, while the child prints only
  // its fixed line and leaves standard output empty.
  testing::write_legacy_db(db_dir_, {{latin1_key(kTheme), latin1_value("blue")}});
  const auto before = testing::directory_bytes(db_dir_);
  auto run = run_worker(kKeys);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error, std::string(kLegacyRendererWorkerFailure) + "\n");
  EXPECT_EQ(testing::directory_bytes(db_dir_), before);
}

TEST_F(LegacyRendererWorker, MissingDatabaseIsAbsent) {
  auto line = read_legacy_renderer_preferences(db_dir_, kKeys);
  ASSERT_TRUE(line.ok()) << line.error();
  // A missing database is a successful answer, not an error, and it has no sourceSha256 member.
  EXPECT_EQ(*line, R"({"status":"absent","values":{},"version":1})");
}

TEST_F(LegacyRendererWorker, EmptyKeyListStillFingerprintsTheDatabase) {
  // Compacting puts the entries into table files, so the digest is checked over table files too
  // and not only over a log.
  testing::write_legacy_db(db_dir_, {{latin1_key(kTheme), latin1_value("night")}}, true);
  auto line = read_legacy_renderer_preferences(db_dir_, "[]");
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(*line, R"({"sourceSha256":")" + disk_fingerprint() + R"(","status":"read","values":{},"version":1})");
}

TEST_F(LegacyRendererWorker, DatabaseTheOlderVersionStillHoldsOpenIsRead) {
  // The handle stays open during the read. LevelDB lets one opener at a time hold a database, so
  // simply opening this folder again would be refused.
  auto db = testing::open_legacy_db(db_dir_);
  testing::put_entries(*db, {{"VERSION", "1"}, {latin1_key(kTheme), latin1_value("system")}});
  const auto before = testing::directory_bytes(db_dir_);
  auto line = read_legacy_renderer_preferences(db_dir_, kKeys);
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(json::parse(*line)["values"], json({{kTheme, "system"}}));
  EXPECT_EQ(testing::directory_bytes(db_dir_), before);
}

TEST_F(LegacyRendererWorker, KeyOutsideLatin1IsFoundInItsUtf16Form) {
  // The three bytes are the UTF-8 form of one character above U+00FF, which the Latin-1 key form
  // cannot express, so only the UTF-16 key can match.
  const std::string key = "tsy.missingHistoryProviders./home/\xE7\x94\xA8/.codex/config.toml";  // U+7528
  testing::write_legacy_db(db_dir_, {{utf16_key(u"tsy.missingHistoryProviders./home/\u7528/.codex/config.toml"),
                                      utf16_value(u"[\"deepseek\",\"\u00e9t\u00e9\"]")}});
  auto line = read_legacy_renderer_preferences(db_dir_, json::array({key}).dump());
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(json::parse(*line)["values"][key], "[\"deepseek\",\"\xC3\xA9t\xC3\xA9\"]");
}

TEST_F(LegacyRendererWorker, StoredValueLengthLimitIsSixteenKiBPlusOne) {
  const std::string key = "tsy.missingHistoryProviders./c/config.toml";
  // A JSON array text of exactly 8192 ASCII characters.
  std::string array = "[";
  while (array.size() < 8192 - 200) array += "\"" + std::string(100, 'a') + "\",";
  // The loop adds 103 characters a turn and stops at 8035. The last string then gets 8192 - 8035 -
  // 3 = 154 letters, the 3 being its two quotes and the closing bracket.
  array += "\"" + std::string(8192 - array.size() - 3, 'b') + "\"]";
  ASSERT_EQ(array.size(), 8192u);
  const std::u16string units(array.begin(), array.end());
  const std::string at_limit = utf16_value(units);  // 1 + 16384 bytes
  ASSERT_EQ(at_limit.size(), 16385u);
  testing::write_legacy_db(db_dir_, {{latin1_key(key), at_limit}});
  auto line = read_legacy_renderer_preferences(db_dir_, json::array({key}).dump());
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(json::parse(*line)["values"][key], array);

  fs::remove_all(db_dir_);
  // With the encoding byte this is 16386 bytes, one more than the value accepted above. Blanks are
  // no JSON array either, yet the length is what gets reported.
  testing::write_legacy_db(db_dir_, {{latin1_key(key), latin1_value(std::string(16385, ' '))}});
  auto over = read_legacy_renderer_preferences(db_dir_, json::array({key}).dump());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "旧版偏好值过长");
}

TEST_F(LegacyRendererWorker, RefusedKeyListsAndStoredValues) {
  struct Case {
    const char *name;
    std::string keys;
    testing::StoredEntries entries;
    std::string error;
  };
  std::string many = "[";
  for (int i = 0; i < 513; ++i)
    many += std::string(i ? "," : "") + "\"tsy.missingHistoryProviders./p" + std::to_string(i) + "\"";
  many += "]";
  // The conflict case stores the same word under both key forms but in different value encodings,
  // so it is the stored bytes that must agree. The even-length case is an encoding byte and five
  // more bytes, which cannot be whole two-byte units. The lone surrogate is D800 with nothing
  // after it.
  const std::vector<Case> cases = {
      {"absent key list", "", {}, "偏好键列表无效"},
      {"text after the array", kKeys + " []", {}, "偏好键列表无效"},
      {"number in the list", "[1]", {}, "偏好键列表无效"},
      {"513 keys", many, {}, "偏好键不在迁移白名单中"},
      {"relative provider path", R"(["tsy.missingHistoryProviders.codex/config.toml"])", {}, "偏好键不在迁移白名单中"},
      {"unknown key", R"(["tessary.secret"])", {}, "偏好键不在迁移白名单中"},
      {"value outside its set", kKeys, {{latin1_key(kTheme), latin1_value("blue")}}, "旧版偏好值无效，已保留原文件"},
      {"two encodings disagree",
       kKeys,
       {{latin1_key(kTheme), latin1_value("day")}, {utf16_key(u"tessary.theme"), utf16_value(u"day")}},
       "旧版偏好存在重复编码冲突"},
      {"empty stored value", kKeys, {{latin1_key(kTheme), ""}}, "旧版偏好编码无效"},
      {"unknown encoding byte",
       kKeys,
       {{latin1_key(kTheme),
         "\x02"
         "day"}},
       "旧版偏好编码无效"},
      {"UTF-16 of even length", kKeys, {{latin1_key(kTheme), std::string("\0d\0a\0", 6)}}, "旧版偏好编码无效"},
      {"lone surrogate",
       kKeys,
       {{latin1_key(kTheme), utf16_value(u"d") + std::string("\x00\xD8", 2)}},
       "旧版偏好 UTF-16 无效"},
  };
  for (const Case &c : cases) {
    // Each case starts from a new database, so no entry of an earlier case can cause its error.
    fs::remove_all(db_dir_);
    testing::write_legacy_db(db_dir_, c.entries);
    auto line = read_legacy_renderer_preferences(db_dir_, c.keys);
    ASSERT_FALSE(line.ok()) << c.name << ": " << *line;
    EXPECT_EQ(line.error(), c.error) << c.name;
  }
}

TEST_F(LegacyRendererWorker, SameValueInBothEncodingsIsAccepted) {
  // Both entries hold identical bytes, the encoding byte included, which is what separates this
  // from the refused conflict.
  testing::write_legacy_db(
      db_dir_, {{latin1_key(kTheme), utf16_value(u"day")}, {utf16_key(u"tessary.theme"), utf16_value(u"day")}});
  auto line = read_legacy_renderer_preferences(db_dir_, kKeys);
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(json::parse(*line)["values"], json({{kTheme, "day"}}));
}

TEST_F(LegacyRendererWorker, DamagedDatabasesFailAndStayAsTheyWere) {
  struct Case {
    const char *name;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no version entry", [&] { ASSERT_TRUE(testing::open_legacy_db(db_dir_)->Delete({}, "VERSION").ok()); },
       "旧版偏好数据库版本不受支持"},
      {"CURRENT names no manifest", [&] { testing::write_file(db_dir_ / "CURRENT", "MANIFEST-999999\n"); },
       "旧版偏好数据库 CURRENT 无效"},
      {"CURRENT missing", [&] { fs::remove(db_dir_ / "CURRENT"); }, "旧版偏好数据库缺少 CURRENT"},
      {"manifest overwritten",
       [&] {
         // The replacement has the manifest's own length, so only its content is wrong and not its
         // size.
         for (const auto &[name, bytes] : testing::directory_bytes(db_dir_))
           if (name.starts_with("MANIFEST-")) testing::write_file(db_dir_ / name, std::string(bytes.size(), 'x'));
       },
       "旧版偏好数据库无法读取"},
      {"link among the files", [&] { fs::create_symlink("/etc/hostname", db_dir_ / "000009.ldb"); },
       "旧版偏好文件类型或大小无效"},
      {"directory through a link",
       [&] {
         // The folder is renamed and a relative link takes its place, so the old path still leads
         // to the same intact files and only the link can be the reason for the refusal.
         fs::rename(db_dir_.parent_path(), db_dir_.parent_path().parent_path() / "moved");
         fs::create_directory_symlink("moved", db_dir_.parent_path());
       },
       "偏好目录不能经过符号链接"},
  };
  for (const Case &c : cases) {
    fs::remove_all(db_dir_.parent_path());
    // Removing a link does not remove what it points to, so the renamed folder has to be cleared
    // separately.
    fs::remove_all(db_dir_.parent_path().parent_path() / "moved");
    testing::write_legacy_db(db_dir_, {{latin1_key(kTheme), latin1_value("day")}});
    c.spoil();
    // Taken after the damage, since it is the damaged state that the read must leave alone.
    const auto before = testing::directory_bytes(db_dir_);
    auto line = read_legacy_renderer_preferences(db_dir_, kKeys);
    ASSERT_FALSE(line.ok()) << c.name << ": " << *line;
    EXPECT_EQ(line.error(), c.error) << c.name;
    EXPECT_EQ(testing::directory_bytes(db_dir_), before) << c.name;
  }
}

}  // namespace
}  // namespace tessary::shell
