/*
 * Checks how a model that its provider has withdrawn is recognised, remembered and shown. An error
 * answer is classified from its status and body; a positive result is stored under a hash of
 * connection id, identity and model with an expiry time, and a later normal answer removes it.
 * `annotate_retired_models` then marks directory entries from the stored records without writing
 * anything. The file tests share one path per temporary home and cover expiry, foreign changes,
 * damaged content, symbolic links and concurrent writers.
 */
#include "catalog/retired_models.hpp"

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/time_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/connection_cache.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

// The code is null, so the wording alone has to be recognised. Tests use this body for other
// models too: the record goes under the model passed in, not the one named in the message.
const json kRetiredBody = json::parse(R"({"error":{"message":"The model gpt-old has been deprecated","code":null}})");
const json kNormalChat = json::parse(R"({"choices":[{"finish_reason":"stop","message":{"content":"ok"}}]})");

TEST(DetectRetiredModelError, CaseTable) {
  struct Case {
    const char *name;
    std::uint16_t status;
    const char *body;
    bool retired;
  };
  // Pairs of rows show which condition wins. The same notice counts with 400 but not with 500, a
  // quota message overrides an explicit `model_deprecated` code, and `deprecated soon` fails where
  // `has been deprecated` passes. A plain not-found error is never enough, since it does not say
  // the model was withdrawn.
  const Case cases[] = {
      {"not found is not retired", 404,
       R"({"error":{"code":"model_not_found","message":"The model x does not exist"}})", false},
      {"deprecated notice", 400, R"({"error":{"message":"This model has been deprecated."}})", true},
      {"deprecated notice with 500", 500, R"({"error":{"message":"This model has been deprecated."}})", false},
      {"exclusion wins over code", 410, R"({"error":{"code":"model_deprecated","message":"insufficient quota"}})",
       false},
      {"upper-case type without message", 422, R"({"error":{"type":"MODEL_RETIRED"}})", true},
      {"nested under response", 404, R"({"error":"x","response":{"error":{"code":"model_sunset"}}})", true},
      {"notice needs a verb", 400, R"({"error":{"message":"model deprecated soon"}})", false},
      {"Chinese balance term excludes", 400, R"({"error":{"message":"model is retired; 余额不足"}})", false},
      {"no error at all", 404, R"({"detail":"gone"})", false},
      {"notice in upper case", 404, R"({"error":{"message":"MODEL claude-2 WAS RETIRED"}})", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(detect_retired_model_error(c.status, json::parse(c.body)), c.retired) << c.name;
  }
}

TEST(RetiredRecordKey, HashesIdIdentityAndModelWithNulSeparators) {
  // The length of 5 is needed because the text contains NUL bytes; without it the string would end
  // after `a`.
  EXPECT_EQ(retired_record_key("a", "b", "c"), base::sha256_hex(std::string("a\0b\0c", 5)));
  // Simply joined, both triples would read `abc`. The separators keep the boundaries in the hash,
  // so the keys differ.
  EXPECT_NE(retired_record_key("ab", "", "c"), retired_record_key("a", "b", "c"));
  EXPECT_EQ(retired_record_key("a", "b", "c").size(), 64u);
}

class RetiredModels : public tessary::testing::TempHome {
 protected:
  fs::path data() { return dir("data"); }
  fs::path file() { return retired_models_path(data()); }
  // Reads the file anew on each call, so assertions see what is on disk and not an earlier copy.
  json stored() { return json::parse(read_file(file())); }
  // Stands for a refused request: status 400 with a deprecation notice. Its counterpart `clear`
  // sends a 200 with a finished chat, under the same connection and identity, so both address the
  // same record.
  Status retire(std::string_view model) {
    return record_retired_model(data(), "conn", "ident", model, 400, kRetiredBody, false);
  }
  Status clear(std::string_view model) {
    return record_retired_model(data(), "conn", "ident", model, 200, kNormalChat, true);
  }
};

TEST_F(RetiredModels, RetirementIsRecordedForSevenDaysAndClearedByANormalAnswer) {
  // The recording reads the clock itself, so the exact expiry is unknown. Taking the time before
  // and after gives the bounds it must lie between.
  const std::uint64_t before = base::now_unix_ms();
  ASSERT_TRUE(retire("gpt-old").ok());
  const std::string key = retired_record_key("conn", "ident", "gpt-old");
  json document = stored();
  EXPECT_EQ(document["version"], 1);
  const std::uint64_t first = document["entries"][key]["expiresAt"];
  EXPECT_GE(first, before + kRetiredRecordLifetimeMs);
  EXPECT_LE(first, base::now_unix_ms() + kRetiredRecordLifetimeMs);
  EXPECT_EQ(read_file(file()).find('\n'), std::string::npos);  // written compactly

  // Lets the millisecond clock move on, so the strict comparison below can show that a repeated
  // retirement extends the expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(retire("gpt-old").ok());
  EXPECT_GT(stored()["entries"][key]["expiresAt"].get<std::uint64_t>(), first);

  ASSERT_TRUE(clear("gpt-old").ok());
  // Clearing the last record leaves the file in place with an empty `entries` object.
  EXPECT_EQ(stored()["entries"], json::object());
}

TEST_F(RetiredModels, NothingIsWrittenWithoutCauseOrIdentity) {
  // Clearing a model without a record succeeds and does not even create the file.
  ASSERT_TRUE(clear("never-retired").ok());
  EXPECT_FALSE(fs::exists(file()));
  // Each call lacks one condition: a status that counts, then the connection id, the identity and
  // the model. All report success, because having nothing to record is not an error.
  ASSERT_TRUE(record_retired_model(data(), "conn", "ident", "m", 500, kRetiredBody, false).ok());
  ASSERT_TRUE(record_retired_model(data(), "", "ident", "m", 400, kRetiredBody, false).ok());
  ASSERT_TRUE(record_retired_model(data(), "conn", "", "m", 400, kRetiredBody, false).ok());
  ASSERT_TRUE(record_retired_model(data(), "conn", "ident", "", 400, kRetiredBody, false).ok());
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(retire("other").ok());
  const std::string before = read_file(file());
  const auto written = fs::last_write_time(file());
  // Without this pause a needless rewrite could carry the same modification time and pass the
  // check below unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(clear("never-retired").ok());
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(fs::last_write_time(file()), written);
}

// A normal answer for a model without a record is not read from the file again while
// the file stays as it was; a retirement recorded meanwhile, by this process or by
// another one that replaced the file, is still cleared by the next normal answer.
TEST_F(RetiredModels, NormalAnswerClearsARecordMadeAfterAnEarlierNormalAnswer) {
  const std::string key = retired_record_key("conn", "ident", "gpt-old");
  // A record for another model keeps the file present and not empty, so the clears below have
  // something to look through.
  ASSERT_TRUE(retire("other").ok());
  // Two clears in a row: the second is the one that may be answered without reading the file, and
  // it sets up the state the following steps must break.
  ASSERT_TRUE(clear("gpt-old").ok());
  ASSERT_TRUE(clear("gpt-old").ok());
  EXPECT_FALSE(stored()["entries"].contains(key));

  // Recorded here.
  ASSERT_TRUE(retire("gpt-old").ok());
  ASSERT_TRUE(stored()["entries"].contains(key));
  ASSERT_TRUE(clear("gpt-old").ok());
  EXPECT_FALSE(stored()["entries"].contains(key));
  // Brings back the known state of no record for this model before the file is exchanged from
  // outside.
  ASSERT_TRUE(clear("gpt-old").ok());

  // Recorded by another process, whose file replaced ours.
  json document = stored();
  document["entries"][key] = {{"expiresAt", base::now_unix_ms() + kRetiredRecordLifetimeMs}};
  // Lies in the same directory, so the rename swaps the file in one step.
  const fs::path replacement = data() / "retired-models.next";
  write_file(replacement, document.dump());
  fs::rename(replacement, file());
  ASSERT_TRUE(clear("gpt-old").ok());
  EXPECT_FALSE(stored()["entries"].contains(key));
  // Clearing removes one key only; the unrelated record in the replaced file survives.
  EXPECT_TRUE(stored()["entries"].contains(retired_record_key("conn", "ident", "other")));

  // Written in place with a text of the same size.
  ASSERT_TRUE(clear("gpt-old").ok());
  std::string text = read_file(file());
  document = json::parse(text);
  // Moves the record from one key to the other. Both keys have 64 characters and the value is
  // copied, so the text keeps its exact length.
  document["entries"][key] = document["entries"][retired_record_key("conn", "ident", "other")];
  document["entries"].erase(retired_record_key("conn", "ident", "other"));
  ASSERT_EQ(document.dump().size(), text.size());
  // Size and file identity stay the same this time, so a later modification time is what remains
  // to reveal the change; the pause makes sure it differs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { std::ofstream(file(), std::ios::trunc) << document.dump(); }
  ASSERT_TRUE(clear("gpt-old").ok());
  // Empty because the test itself removed the record of `other` and the clear removed the one of
  // `gpt-old`.
  EXPECT_EQ(stored()["entries"], json::object());
}

// Both named models arrive already marked, so a test can tell a mark that was confirmed from one
// that was dropped. The last entry has no id to look up.
json directory_entries() {
  return json::parse(
      R"([{"id":"gpt-old","runtimeRetired":true},{"id":"gpt-new","runtimeRetired":true},{"name":"no id"}])");
}

const json kConnection = {{"id", "conn"}, {"baseUrl", "https://api.example.test/v1"}, {"adapter", "responses"}};

TEST_F(RetiredModels, AnnotationMarksLiveRecordsAndDropsStaleMarks) {
  // Annotation is given only the connection and derives the identity from it. The record must be
  // stored under that same key, or it would never be found.
  const std::string identity = connection_cache_key(kConnection);
  ASSERT_TRUE(record_retired_model(data(), "conn", identity, "gpt-old", 404, kRetiredBody, false).ok());
  auto annotated = annotate_retired_models(data(), kConnection, directory_entries());
  ASSERT_TRUE(annotated.ok()) << annotated.error();
  EXPECT_EQ((*annotated)[0]["runtimeRetired"], true);
  // The mark it came with is removed, as no record supports it.
  EXPECT_FALSE((*annotated)[1].contains("runtimeRetired"));
  EXPECT_FALSE((*annotated)[2].contains("runtimeRetired"));

  // Address and token are unchanged, so the identity is equal; the connection id alone separates
  // the records.
  json other = kConnection;
  other["id"] = "other";
  auto elsewhere = annotate_retired_models(data(), other, directory_entries());
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE((*elsewhere)[0].contains("runtimeRetired"));

  // Anything but an array is handed back unchanged and is not an error.
  auto not_array = annotate_retired_models(data(), kConnection, json("x"));
  ASSERT_TRUE(not_array.ok());
  EXPECT_EQ(*not_array, json("x"));
}

TEST_F(RetiredModels, ExpiredRecordCountsAsAbsentUntilTheNextRecordingPrunesIt) {
  const std::string identity = connection_cache_key(kConnection);
  const std::string expired = retired_record_key("conn", identity, "gpt-old");
  const std::string malformed = retired_record_key("conn", identity, "gpt-mal");
  // One record ended a millisecond ago, the other has text where a time belongs. Neither may count
  // as a live retirement.
  json document = {
      {"version", 1},
      {"entries", {{expired, {{"expiresAt", base::now_unix_ms() - 1}}}, {malformed, {{"expiresAt", "soon"}}}}}};
  write_file(file(), document.dump());
  auto annotated = annotate_retired_models(data(), kConnection, directory_entries());
  ASSERT_TRUE(annotated.ok());
  EXPECT_FALSE((*annotated)[0].contains("runtimeRetired"));
  EXPECT_EQ(stored(), document);  // annotation never writes

  // A different model is recorded, so the two old entries vanish through the general clean-up and
  // not by being overwritten.
  ASSERT_TRUE(record_retired_model(data(), "conn", identity, "gpt-new", 400, kRetiredBody, false).ok());
  json after = stored();
  EXPECT_FALSE(after["entries"].contains(expired));
  EXPECT_FALSE(after["entries"].contains(malformed));
  EXPECT_TRUE(after["entries"].contains(retired_record_key("conn", identity, "gpt-new")));
}

TEST_F(RetiredModels, FileOfAnotherVersionIsRecordedIntoButNotUsedForAnnotation) {
  const std::string identity = connection_cache_key(kConnection);
  const std::string key = retired_record_key("conn", identity, "gpt-old");
  // Far enough ahead to be live throughout the test, which leaves the version as the only reason
  // for the missing mark.
  const std::uint64_t expires = base::now_unix_ms() + 100000;
  write_file(file(), json{{"version", 2}, {"entries", {{key, {{"expiresAt", expires}}}}}, {"note", "kept"}}.dump());
  auto annotated = annotate_retired_models(data(), kConnection, directory_entries());
  ASSERT_TRUE(annotated.ok()) << annotated.error();
  EXPECT_FALSE((*annotated)[0].contains("runtimeRetired"));

  // Recording never looks at the version: the file's own records stay.
  ASSERT_TRUE(record_retired_model(data(), "conn", identity, "gpt-new", 400, kRetiredBody, false).ok());
  json after = stored();
  EXPECT_EQ(after["version"], 2);
  EXPECT_EQ(after["note"], "kept");
  EXPECT_EQ(after["entries"].size(), 2u);
  // The unchanged time shows that the existing record was carried over and not renewed along with
  // the new one.
  EXPECT_EQ(after["entries"][key]["expiresAt"], expires);
  EXPECT_TRUE(after["entries"].contains(retired_record_key("conn", identity, "gpt-new")));
}

TEST_F(RetiredModels, DamagedFilesAreRefusedAndKept) {
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  };
  // The first text cannot be parsed at all. The other two are valid JSON of the wrong shape and
  // share a different message.
  const Case cases[] = {
      {"not JSON", "{\"version\":1,", kRetiredModelsCorrupt},
      {"entries not an object", R"({"version":1,"entries":[]})", "模型下线记录格式无效，原文件已保留"},
      {"document not an object", R"([1,2])", "模型下线记录格式无效，原文件已保留"},
  };
  for (const auto &c : cases) {
    // Replaces the previous case's text, so each round starts from its own damaged file.
    write_file(file(), c.text);
    Status recorded = retire("gpt-old");
    ASSERT_FALSE(recorded.ok()) << c.name;
    EXPECT_EQ(recorded.error(), c.message) << c.name;
    auto annotated = annotate_retired_models(data(), kConnection, directory_entries());
    ASSERT_FALSE(annotated.ok()) << c.name;
    EXPECT_EQ(annotated.error(), c.message) << c.name;
    // Compared after both calls: neither recording nor annotation may repair or overwrite the
    // damaged file.
    EXPECT_EQ(read_file(file()), c.text) << c.name;
  }
}

TEST_F(RetiredModels, SymlinkedFileIsRefused) {
  // The target holds a well-formed, empty record file, so a refusal can only come from the link.
  write_file(data() / "elsewhere.json", R"({"version":1,"entries":{}})");
  fs::create_symlink(data() / "elsewhere.json", file());
  Status recorded = retire("gpt-old");
  EXPECT_FALSE(recorded.ok());
  EXPECT_FALSE(read_retired_models(data()).ok());
  // Had the recording replaced the path with a new file, the link would be gone.
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(RetiredModels, ConcurrentRecordingsKeepEveryModel) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, since the loop changes it while earlier threads may still be
    // starting.
    threads.emplace_back([this, i] { EXPECT_TRUE(retire("model-" + std::to_string(i)).ok()); });
  }
  // All writers must be done before the file is read. If two of them had worked from the same old
  // content, one record would be lost and the count would fall below 8.
  for (auto &t : threads) t.join();
  EXPECT_EQ(stored()["entries"].size(), 8u);
}

}  // namespace
}  // namespace tessary::catalog
