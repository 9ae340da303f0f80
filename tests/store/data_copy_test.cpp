/*
 * Tests moving storage folders to a new place: listing the files, counting the work, copying,
 * verifying and then removing the sources. The fixture runs the first three steps in that order
 * and records each progress payload, and a callback lets a test look or interfere in the middle of
 * a copy. The trace index gets special handling, because the session paths inside it must point at
 * the new folder. The failure tests check that a changed, conflicting or missing file stops the
 * move while the sources stay. The final tests cover the percentage calculation and the index
 * rewriting on their own.
 */
#include "store/data_copy.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "store/migration_index.hpp"
#include "store/state_files.hpp"
#include "store/store_messages.hpp"
#include "support/storage_move_data.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The first two sessions in the sample index refer to these two logs, in this order.
constexpr const char *kSessionA = "session-0123456789abcdef01234567.jsonl";
constexpr const char *kSessionB = "session-89abcdef0123456789abcdef.jsonl";

class DataCopyTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_root = home() / ".local/share/tessary";
    testing::fill_storage_move_data(data_root);
    destination = home() / "bulk";
    // Both roots move as a pair under one destination. Tests that need another layout replace the
    // plan before they call copy_all.
    plan = {{"traceRoot", data_root / "traces", destination / "traces"},
            {"logRoot", data_root / "logs", destination / "logs"}};
    // Looks up on_progress at each report, so a test can install its callback after SetUp. The
    // callback runs inside the copy, which lets a test change files between two steps.
    progress.sink = [this](const nlohmann::json &payload) {
      payloads.push_back(payload);
      if (on_progress) on_progress();
    };
  }

  // Runs the steps in their required order and stops at the first failure. Counting comes before
  // copying because the reported percentage needs the total. Verifying and removing are left to
  // the tests.
  Result<std::vector<MovedFile>> copy_all() {
    Result<std::vector<CopyJob>> jobs = collect_copy_jobs(plan);
    if (!jobs.ok()) return fail(jobs.error());
    Status counted = count_copy_work(*jobs, progress);
    if (!counted.ok()) return fail(counted.error());
    return copy_files(*jobs, data_root, progress);
  }

  // Collects paths and not contents, so comparing two results reveals a removed or added source
  // but not an edited one.
  std::vector<fs::path> source_files() const {
    std::vector<fs::path> sources;
    for (const StorageRootMove &entry : plan) sources.push_back(entry.source);
    return testing::regular_files_under(sources);
  }

  fs::path data_root;
  fs::path destination;
  std::vector<StorageRootMove> plan;
  CopyProgress progress;
  std::vector<nlohmann::json> payloads;
  std::function<void()> on_progress;
};

TEST_F(DataCopyTest, CopiedTraceRootPointsIndexAtNewPlaceAndEveryFileVerifies) {
  // The temporary file sits beside its final place and replaces the extension: session-….jsonl
  // becomes session-….storage-<pid>.tmp.
  fs::path temporary =
      destination / "traces" / ("session-0123456789abcdef01234567.storage-" + std::to_string(::getpid()) + ".tmp");
  bool saw_temporary = false;
  // The temporary file is gone once the copy returns, so it can be seen from within the progress
  // callback but not afterwards.
  on_progress = [&] { saw_temporary = saw_temporary || fs::exists(temporary); };

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  ASSERT_EQ(moved->size(), 6u);
  // The index comes last, so by the time it appears at the destination the logs it names have been
  // copied.
  EXPECT_EQ(moved->back().destination, destination / "traces/index.json");
  EXPECT_TRUE(saw_temporary);
  EXPECT_FALSE(fs::exists(temporary));

  // Hash, copy, hash of the copy and second hash for each file; the index is written
  // from memory and read back, so only its two source hashes count.
  std::uint64_t files = 0;
  for (const MovedFile &file : *moved) {
    if (file.source.filename() != "index.json") files += fs::file_size(file.source);
  }
  std::uint64_t index_size = fs::file_size(moved->back().source);
  // The total plans eight passes over every byte. With 1,000 bytes of files and a 100-byte index
  // it is 8,800, while copying accounts for 4 × 1,000 + 2 × 100 = 4,200. The later steps receive
  // the same progress object.
  EXPECT_EQ(progress.total_bytes, 8 * (files + index_size));
  EXPECT_EQ(progress.processed_bytes, 4 * files + 2 * index_size);

  nlohmann::json index = nlohmann::json::parse(read_file(destination / "traces/index.json"));
  EXPECT_EQ(index["sessions"][0]["jsonlPath"], (destination / "traces" / kSessionA).string());
  EXPECT_EQ(index["sessions"][1]["jsonlPath"], (destination / "traces" / kSessionB).string());
  // This session lies outside the moved folder, so its path must come through unchanged.
  EXPECT_EQ(index["sessions"][2]["jsonlPath"], "/elsewhere/kept/session-ffffffffffffffffffffffff.jsonl");
  EXPECT_EQ(index["usageOnly"]["nativeUsage"], nlohmann::json::array());

  for (const MovedFile &file : *moved) {
    // The recorded hash describes what was written. For the index that differs from the source,
    // which is why the direct comparison below leaves it out.
    EXPECT_EQ(base::sha256_hex(read_file(file.destination)), file.written_sha256) << file.destination;
    if (file.destination.filename() != "index.json") {
      EXPECT_EQ(read_file(file.destination), read_file(file.source)) << file.destination;
    }
  }
  EXPECT_TRUE(verify_moved_files(*moved, progress).ok());

  // Returns how many sources were kept, so zero means that all were removed. The emptied root
  // folders go as well.
  EXPECT_EQ(remove_moved_sources(*moved, plan, progress), 0u);
  EXPECT_FALSE(fs::exists(data_root / "traces"));
  EXPECT_FALSE(fs::exists(data_root / "logs"));
  EXPECT_TRUE(fs::exists(destination / "logs/older/upstream-errors.previous.jsonl"));

  ASSERT_FALSE(payloads.empty());
  for (const nlohmann::json &payload : payloads) {
    EXPECT_EQ(payload["phase"], "merging");
    // Even the last payload stays at 99 percent or less, although all six files are complete by
    // then.
    EXPECT_LE(payload["percent"].get<int>(), 99);
    EXPECT_EQ(payload["totalFiles"], 6);
  }
  EXPECT_EQ(payloads.back()["completedFiles"], 6);
}

TEST_F(DataCopyTest, TraceRootMovedUnderAnotherNameStillGetsItsIndexRewritten) {
  fs::path chosen = home() / "chosen/history";
  // The new folder is called history and not traces, so the rewriting cannot depend on the name of
  // the destination.
  plan = {{"traceRoot", data_root / "traces", chosen}};
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  nlohmann::json index = nlohmann::json::parse(read_file(chosen / "index.json"));
  EXPECT_EQ(index["sessions"][0]["jsonlPath"], (chosen / kSessionA).string());
  EXPECT_EQ(index["sessions"][1]["jsonlPath"], (chosen / kSessionB).string());
}

TEST_F(DataCopyTest, DifferingDestinationFileStopsCopyAndKeepsBoth) {
  // The file already at the destination has the same name but other content. The copy has to stop,
  // since going on would overwrite one of two different logs.
  write_file(destination / "logs/upstream-errors.jsonl", "someone else's log\n");
  std::string source_text = read_file(data_root / "logs/upstream-errors.jsonl");

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kCopyTargetFileDiffers);
  EXPECT_EQ(read_file(destination / "logs/upstream-errors.jsonl"), "someone else's log\n");
  EXPECT_EQ(read_file(data_root / "logs/upstream-errors.jsonl"), source_text);
}

TEST_F(DataCopyTest, IdenticalDestinationFileIsKeptWithoutRewriting) {
  fs::path existing = destination / "traces" / kSessionB;
  fs::create_directories(existing.parent_path());
  fs::copy_file(data_root / "traces" / kSessionB, existing);
  // A second name for the same file acts as a witness. Replacing the existing file through a
  // rename would leave its link count at 1, so a count of 2 shows that it stayed in place.
  fs::create_hard_link(existing, home() / "witness");

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(fs::hard_link_count(existing), 2u);
}

TEST_F(DataCopyTest, DestinationIndexWithOtherContentStopsWithBothKept) {
  write_file(destination / "traces/index.json", "{\"sessions\": [], \"version\": 1}");
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  // A conflicting index has an error of its own, distinct from the one for ordinary files.
  EXPECT_EQ(moved.error(), kCopyTraceIndexDiffers);
  EXPECT_EQ(read_file(destination / "traces/index.json"), "{\"sessions\": [], \"version\": 1}");
}

TEST_F(DataCopyTest, SourceChangedDuringItsCopyIsRefusedWithNothingRemoved) {
  fs::path source = data_root / "traces/session-0123456789abcdef01234567.content.sqlite";
  fs::path temporary = destination / "traces" /
                       ("session-0123456789abcdef01234567.content.storage-" + std::to_string(::getpid()) + ".tmp");
  // The copy of the 200,000 bytes reports four chunks; the fifth payload while the
  // temporary file exists comes from hashing the finished copy, after which the
  // source is hashed a second time.
  int seen_with_temporary = 0;
  on_progress = [&] {
    // The counter moves just while the temporary file exists, and it equals 5 once, so the late
    // write happens a single time.
    if (fs::exists(temporary) && ++seen_with_temporary == 5) {
      write_file(source, read_file(source) + "late write");
    }
  };
  std::vector<fs::path> before = source_files();

  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kCopySourceChanged);
  // Neither the finished name nor the temporary one may remain, or a later attempt would meet a
  // copy of outdated content.
  EXPECT_FALSE(fs::exists(destination / "traces/session-0123456789abcdef01234567.content.sqlite"));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(source_files(), before);
}

TEST_F(DataCopyTest, SourceChangedBeforeSwitchIsRefusedWithNothingRemoved) {
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  // The change comes after the copy has succeeded, so it falls to the separate verification to
  // notice it.
  write_file(data_root / "logs/upstream-errors.jsonl", "{\"status\":502}\n");
  std::vector<fs::path> before = source_files();

  Status verified = verify_moved_files(*moved, progress);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error(), "文件在迁移期间发生变化，未切换目录；请重试");
  EXPECT_EQ(source_files(), before);
}

TEST_F(DataCopyTest, CleanupKeepsSourceWhoseCopyChangedAndCountsIt) {
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_TRUE(moved.ok()) << moved.error();
  // Here the copy changes and not the source. Removing the source would then destroy the last file
  // with the original content.
  write_file(destination / "logs/upstream-errors.jsonl", "rotated meanwhile\n");

  // One source is kept and counted. The logs folder stays because of it, while the untouched files
  // and the whole trace root are removed.
  EXPECT_EQ(remove_moved_sources(*moved, plan, progress), 1u);
  EXPECT_TRUE(fs::exists(data_root / "logs/upstream-errors.jsonl"));
  EXPECT_FALSE(fs::exists(data_root / "logs/older"));
  EXPECT_FALSE(fs::exists(data_root / "traces"));
}

TEST_F(DataCopyTest, IndexNamingAMissingSessionLogStopsBeforeIndexIsCopied) {
  // The log disappears but the index still names it, so copying that index would carry a dangling
  // entry to the new place.
  fs::remove(data_root / "traces" / kSessionB);
  Result<std::vector<MovedFile>> moved = copy_all();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kMigrationLogsMissing);
  EXPECT_FALSE(fs::exists(destination / "traces/index.json"));
}

TEST_F(DataCopyTest, RootsInsideEachOtherAreRefused) {
  // The first pair puts the target inside the source, the second puts the source inside the
  // target. The trailing slash in the second must not hide the nesting.
  for (const auto &[source, target] : std::vector<std::pair<fs::path, fs::path>>{
           {data_root / "traces", data_root / "traces/new"}, {data_root / "traces/", data_root}}) {
    Status apart = check_roots_apart({{"traceRoot", source, target}});
    ASSERT_FALSE(apart.ok()) << source << " " << target;
    EXPECT_EQ(apart.error(), kCopyRootsNested);
  }
  // traces2 begins with the same letters as traces but is a sibling, so a plain text prefix test
  // would refuse it wrongly.
  EXPECT_TRUE(check_roots_apart({{"traceRoot", data_root / "traces", data_root / "traces2"}}).ok());
}

TEST_F(DataCopyTest, SymlinkInSourceTreeRefusesTheCopy) {
  // The link leads to a regular file inside the data root and is still refused. That happens while
  // the jobs are collected, before anything is copied.
  fs::create_symlink(data_root / "traces" / kSessionA, data_root / "logs/link.jsonl");
  Result<std::vector<CopyJob>> jobs = collect_copy_jobs(plan);
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error(), "数据目录包含重定向，原文件已保留");
}

TEST(CopyProgressPayload, PercentStaysBelowCompleteAndZeroWithoutWork) {
  CopyProgress progress;
  // A new progress object has a total of zero, so the percentage must be answered without dividing
  // by it.
  EXPECT_EQ(progress_payload(progress)["percent"], 0);
  progress.total_bytes = 800;
  progress.processed_bytes = 800;
  // 800 of 800 would be 100, but the value is capped at 99.
  EXPECT_EQ(progress_payload(progress)["percent"], 99);
  progress.processed_bytes = UINT64_MAX;
  // Adding 10 to the largest 64-bit value would wrap around to 9 and make the progress jump back,
  // so the counter stays at its maximum. The percentage must cope with that value as well.
  track_copy_progress(progress, 10);
  EXPECT_EQ(progress.processed_bytes, UINT64_MAX);
  EXPECT_EQ(progress_payload(progress)["percent"], 99);
  progress.processed_bytes = 400;
  EXPECT_EQ(progress_payload(progress)["percent"], 50);
}

TEST(VerifyIndexForMigration, RefusesDamagedIndexesAndClimbingPaths) {
  struct Case {
    std::string index;
    std::string error;
  };
  // The first three are valid JSON but lack a sessions array at the top level. The last two start
  // with the source root and then contain a .. or . step, so a prefix test alone would let them
  // through.
  std::vector<Case> cases = {
      {R"({"sessions": {}})", "Trace 索引损坏，原文件已保留；请先修复索引再迁移"},
      {R"([])", "Trace 索引损坏，原文件已保留；请先修复索引再迁移"},
      {R"({"version": 1})", "Trace 索引损坏，原文件已保留；请先修复索引再迁移"},
      {R"({"sessions": [{"jsonlPath": "/data/traces/../secret.jsonl"}]})", kMigrationIndexPathInvalid},
      {R"({"sessions": [{"jsonlPath": "/data/traces/./a.jsonl"}]})", kMigrationIndexPathInvalid},
  };
  for (const Case &c : cases) {
    Result<std::string> rewritten = verify_index_for_migration(c.index, "/data/traces", "/new/traces");
    ASSERT_FALSE(rewritten.ok()) << c.index;
    EXPECT_EQ(rewritten.error(), c.error) << c.index;
  }
  // For text that is not JSON the test requires a failure and leaves the message open.
  EXPECT_FALSE(verify_index_for_migration("{not json", "/data/traces", "/new/traces").ok());
}

TEST(VerifyIndexForMigration, RewritesOnlyPathsUnderTheSourceRoot) {
  // Mixes one path to rewrite with entries to leave alone: a number in place of a path, a sibling
  // folder sharing the prefix, and a session that is no object. Such oddities must not make the
  // whole index fail.
  std::string index = R"({"sessions": [{"jsonlPath": "/data/traces/s.jsonl"}, {"jsonlPath": 7},)"
                      R"( {"jsonlPath": "/data/tracesX/t.jsonl"}, "odd"], "usageResetAt": 5, "version": 1})";
  // The source root ends in a slash and the target does not. The rewritten path must still have
  // exactly one slash before the file name.
  Result<std::string> rewritten = verify_index_for_migration(index, "/data/traces/", "/new/traces");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error();
  nlohmann::json out = nlohmann::json::parse(*rewritten);
  EXPECT_EQ(out["sessions"][0]["jsonlPath"], "/new/traces/s.jsonl");
  EXPECT_EQ(out["sessions"][1]["jsonlPath"], 7);
  EXPECT_EQ(out["sessions"][2]["jsonlPath"], "/data/tracesX/t.jsonl");
  EXPECT_EQ(out["usageResetAt"], 5);
  // Fixes the output format too: it must equal the parsed document written with an indent of two
  // spaces.
  EXPECT_EQ(*rewritten, out.dump(2));
}

// These paths must exist on disk, unlike the made-up ones above, because a link can be resolved
// only in a real file tree.
class VerifyIndexThroughLinks : public testing::TempHome {};

TEST_F(VerifyIndexThroughLinks, PathReachedThroughALinkIsResolvedBeforeRewriting) {
  fs::path real = dir("real/traces");
  write_file(real / "s.jsonl", "{}\n");
  fs::create_directory_symlink(real, home() / "linked");
  std::string index = nlohmann::json{{"sessions", {{{"jsonlPath", (home() / "linked/s.jsonl").string()}}}}}.dump();
  // The index names linked/s.jsonl while the root given is real/traces. Compared as text they do
  // not match, so without resolving the link the old path would stay in the index.
  Result<std::string> rewritten = verify_index_for_migration(index, real, "/new/traces");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error();
  EXPECT_EQ(nlohmann::json::parse(*rewritten)["sessions"][0]["jsonlPath"], "/new/traces/s.jsonl");
}

// The application state as a move sees it: the settings state and an open trace store.
}  // namespace
}  // namespace tessary::store
