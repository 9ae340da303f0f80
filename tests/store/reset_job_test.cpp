/*
 * Writes a reset job to disk, reads it back, and exercises the owner record and the small
 * file-system steps that go with it. One fixture builds a sample job on real folders under a
 * temporary home, and the tests either round-trip it or spoil one part of it. Outcomes are judged
 * from what is on disk as well as from the returned status, because a refused step must leave the
 * existing files as they were.
 */
#include "store/reset_job.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class ResetJobFiles : public testing::TempHome {
 protected:
  // Process ids, stamps and digests all differ (77 and 99, "1:2" to "1:4", 'e' and 'f'), so two
  // fields swapped by the writer or reader show up. `relaunch` keeps its default, yet its key is
  // still expected in the written text.
  ResetJob job() {
    const fs::path root = dir("p") / "data";
    fs::create_directories(root);
    ResetJob job;
    job.root = root;
    job.backup = dir("p") / "tessary-reset-backup-0123456789abcdef0123456789abcdef";
    fs::create_directories(job.backup);
    job.manager_pid = 77;
    job.isolated = true;
    // This stamp has no third value while the two below carry a 64-character one, so the absent
    // and the present form both go through the round trip.
    job.root_identity = {"1:2", true, std::nullopt};
    job.moves.push_back({root / "a", job.backup / "data" / "a", {"1:3", false, std::string(64, 'e')}});
    job.client_files.emplace_back(dir("c") / "config.toml", ResetStamp{"1:4", false, std::string(64, 'f')});
    job.executable = "/usr/bin/tessary";
    job.relaunch_args = {"--rpc", "--pilot-root", root.string()};
    job.stage = "archiving";
    job.worker_pid = 99;
    job.test_pause = true;
    job.result = {{"status", "completed"}, {"atMs", 5}};
    job.clear_browser_stores = true;
    return job;
  }
};

TEST_F(ResetJobFiles, WrittenJobReadsBackWithItsKeysInFieldOrder) {
  const ResetJob written = job();
  ASSERT_TRUE(write_reset_job(written).ok());
  const std::string text = read_file(reset_job_path(written.backup));
  auto read = read_reset_job(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->root, written.root);
  EXPECT_EQ(read->manager_pid, 77u);
  EXPECT_TRUE(read->isolated);
  EXPECT_EQ(read->root_identity, written.root_identity);
  ASSERT_EQ(read->moves.size(), 1u);
  EXPECT_EQ(read->moves[0].destination, written.moves[0].destination);
  EXPECT_EQ(read->moves[0].stamp, written.moves[0].stamp);
  EXPECT_EQ(read->client_files, written.client_files);
  EXPECT_EQ(read->relaunch_args, written.relaunch_args);
  EXPECT_EQ(read->stage, "archiving");
  EXPECT_EQ(read->worker_pid, 99u);
  EXPECT_TRUE(read->test_pause);
  EXPECT_EQ(read->result, written.result);
  EXPECT_TRUE(read->clear_browser_stores);
  // Two-space indent, members in the order the format lists them.
  std::size_t last = 0;
  // A line feed and exactly two spaces before the key match only top-level members; nested ones
  // are indented deeper. The first key is found at offset 1, just after the brace, which is why
  // `last` can start at 0.
  for (const char *key :
       {"\n  \"version\"", "\n  \"root\"", "\n  \"backup\"", "\n  \"manager_pid\"", "\n  \"isolated\"",
        "\n  \"root_identity\"", "\n  \"moves\"", "\n  \"client_files\"", "\n  \"executable\"", "\n  \"relaunch_args\"",
        "\n  \"relaunch\"", "\n  \"stage\"", "\n  \"worker_pid\"", "\n  \"test_pause\"", "\n  \"result\"",
        "\n  \"clear_browser_stores\""}) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(ResetJobFiles, PathThatIsNotTextIsNotWritten) {
  ResetJob bad = job();
  // The bytes 0xff 0xfe are not valid UTF-8, so no JSON string can hold this path. The job must be
  // refused before a file appears.
  bad.moves[0].source = bad.root / std::string("\xff\xfe");
  EXPECT_FALSE(write_reset_job(bad).ok());
  EXPECT_FALSE(fs::exists(reset_job_path(bad.backup)));
}

TEST_F(ResetJobFiles, RecordIsRemovedOnlyWhileItIsExactlyThisJobs) {
  const ResetJob owner = job();
  const fs::path record = *reset_record_path(owner.root);
  const std::string exact = reset_record_text(owner);
  // The comparison is by bytes: one extra space after the first character, or an empty file,
  // already makes the record someone else's. It is then left in place.
  for (const std::string &text : {exact.substr(0, 1) + " " + exact.substr(1), std::string()}) {
    write_file(record, text);
    Status removed = remove_reset_record(owner);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), kResetRecordChanged);
    EXPECT_EQ(read_file(record), text);
  }
  fs::remove(record);
  // A missing record is a failure too, not a removal that has already happened.
  EXPECT_FALSE(remove_reset_record(owner).ok());
  write_file(record, exact);
  EXPECT_TRUE(remove_reset_record(owner).ok());
  EXPECT_FALSE(fs::exists(record));
}

// A plain POSIX rename silently replaces an existing target file, so both contents are checked
// after the refusal.
TEST_F(ResetJobFiles, ExclusiveRenameNeverReplaces) {
  write_file(dir("r") / "from", "new");
  write_file(dir("r") / "to", "old");
  EXPECT_FALSE(rename_exclusive(dir("r") / "from", dir("r") / "to").ok());
  EXPECT_EQ(read_file(dir("r") / "from"), "new");
  EXPECT_EQ(read_file(dir("r") / "to"), "old");
  ASSERT_TRUE(rename_exclusive(dir("r") / "from", dir("r") / "moved").ok());
  EXPECT_EQ(read_file(dir("r") / "moved"), "new");
  EXPECT_FALSE(fs::exists(dir("r") / "from"));
}

TEST_F(ResetJobFiles, PrivateDirIsOwnerOnlyAndNeverReused) {
  const fs::path made = dir("d") / "staging";
  ASSERT_TRUE(create_private_dir(made).ok());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(create_private_dir(made).ok());
  EXPECT_FALSE(create_private_dir(dir("d") / "no" / "parent").ok());
}

TEST_F(ResetJobFiles, PresenceSeesADanglingLinkWithoutFollowingIt) {
  fs::create_symlink(dir("l") / "missing", dir("l") / "link");
  // Each fallback is the opposite of the expected answer, so an error cannot pass for a correct
  // result.
  EXPECT_EQ(path_present(dir("l") / "link").value_or(false), true);
  EXPECT_EQ(path_present(dir("l") / "missing").value_or(true), false);
  write_file(dir("l") / "file", "");
  EXPECT_FALSE(path_present(dir("l") / "file" / "below").ok());  // not a directory
}

}  // namespace
}  // namespace tessary::store
