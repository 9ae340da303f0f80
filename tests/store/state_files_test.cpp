/*
 * Tests of the functions that read, replace and check state files on disk. A typical test sets up
 * a path under the fixture's `root()`, lets a simulated outside program interfere, calls one
 * function, and then checks the returned status, the bytes left in the target and the absence of a
 * temporary file beside it. Interference at an exact moment comes through two global fault
 * records, which the `fsync`, `rename` and `renameat2` defined at the end of the code consult
 * before making the real system call. A test fills a record just before the call under test and
 * resets it right after, because the records outlive the test.
 */
#include "store/state_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "store/credential_store.hpp"
#include "store/store_messages.hpp"
#include "support/held_temporary.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

using testing::read_file;
using testing::write_file;

class StateFiles : public tessary::testing::TempHome {
 protected:
  fs::path root() { return dir("data"); }
};

// Fault injection for the writer's flush: the test binary's own fsync takes the place
// of the C library's, so a test can fail the flush or act as an outside program at the
// moment the temporary file is flushed (after the snapshot, before the re-read).
struct FsyncFault {
  // An errno value, or 0 for a real flush. Unlike `on_sync` it is not used up: each flush fails
  // until the test resets the record.
  int fail_with = 0;
  // Runs at the first flush only, and before `fail_with` is looked at, so one flush can both run
  // the hook and fail.
  std::function<void()> on_sync;
};
// A global, because the C signature of `fsync` leaves no other way to hand it test state. It has
// no lock: the test with concurrent writers leaves it empty, so its threads only read it.
FsyncFault g_fsync_fault;

// The same for the rename that puts a new file in place: the test binary's own rename
// calls run `on_rename` (once) as the call is made, so a test can act as another program
// saving the file at that very moment, or answer for a file system that cannot exchange.
struct RenameFault {
  // Receives the destination just as the caller passed it. The first rename uses the hook up
  // whatever its target is, so a test compares `to` with its own path and counts the matches.
  std::function<void(const char *to)> on_rename;
  bool refuse_flags = false;  // one-step exchange and no-replace renames fail with EINVAL
};
RenameFault g_rename_fault;

// Reads the mode with `lstat`, so a link would report its own mode and not its target's. The mask
// drops the file type bits and keeps the permission, set-id and sticky bits, so a regular file
// with mode 0600 gives exactly 0600.
mode_t file_mode(const fs::path &p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TemporaryPath, ReplacesTheExtensionWithPilotTmp) {
  // Only the last extension goes: `a.b.json` becomes `a.b.pilot-tmp`. A leading dot does not start
  // an extension, so `.bashrc` keeps its whole name and gains the suffix.
  const std::pair<const char *, const char *> cases[] = {
      {"/d/settings.json", "/d/settings.pilot-tmp"},
      {"/d/config.toml", "/d/config.pilot-tmp"},
      {"/d/.credentials.json", "/d/.credentials.pilot-tmp"},
      {"/d/auth", "/d/auth.pilot-tmp"},
      {"/d/.bashrc", "/d/.bashrc.pilot-tmp"},
      {"/d/a.b.json", "/d/a.b.pilot-tmp"},
  };
  for (auto [target, temp] : cases) EXPECT_EQ(temporary_path_for(target), fs::path(temp)) << target;
}

TEST_F(StateFiles, MissingFileIsAbsentAndEmptyFileIsPresent) {
  auto missing = read_state_file(root() / "nothing.json");
  ASSERT_TRUE(missing.ok()) << missing.error();
  // Absence is a successful read holding an empty optional, not an error. Callers therefore have
  // three outcomes to tell apart: error, absent, and present with possibly empty text.
  EXPECT_FALSE(missing->has_value());
  write_file(root() / "empty.json", "");
  auto empty = read_state_file(root() / "empty.json");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST_F(StateFiles, SymlinkedStateFileIsRefusedOnReadAndReplace) {
  const auto real = root() / "real.json";
  const auto link = root() / "settings.json";
  write_file(real, "{\"a\":1}");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  auto read = read_state_file(link);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kIsolatedDirNoLinks);

  auto replaced = replace_file_atomically(link, "{}");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), kIsolatedDirNoLinks);
  // The expected text equals what lies behind the link, so a comparison of contents would pass
  // here. The refusal has to come from the link itself.
  auto guarded = replace_file_if_unchanged(link, "{\"a\":1}", "{}");
  EXPECT_EQ(guarded.error(), kIsolatedDirNoLinks);

  // Both ends are checked: a rename onto the link would have replaced the link, and a write
  // through it would have changed the real file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(read_file(real), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(root() / "settings.pilot-tmp"));
}

TEST_F(StateFiles, PipeAtAStatePathIsRefusedWithoutWaitingForAWriter) {
  const auto pipe = root() / "state.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, so the read
  // runs on its own thread with a limited wait. A blocked reader then shows up as a failed
  // expectation and not as a hung test run.
  auto reading = std::async(std::launch::async, [&] { return read_state_file(pipe); });
  const bool finished = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!finished) {
    // Lets a reader stuck in its open see the end of the pipe, so the test can end.
    int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    // With `O_NONBLOCK` this open cannot hang in its turn: it fails at once when no reader has the
    // pipe open. When it succeeds, the close gives the stuck reader its end of file, which `get()`
    // below depends on.
    if (writer >= 0) ::close(writer);
  }
  auto result = reading.get();
  EXPECT_TRUE(finished) << "the reader waited for a writer of the pipe";
  EXPECT_FALSE(result.ok());
  // The replace runs on the test's own thread, where nothing could release it, so it is tried only
  // after the read has proved not to block.
  if (finished) {
    EXPECT_FALSE(replace_file_atomically(pipe, "{}").ok());
  }
  struct stat st;
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StateFiles, InvalidUtf8IsAnErrorAndBlocksReplace) {
  const auto p = root() / "bad.json";
  // Four bytes: `ok` followed by 0xff and 0xfe, which can occur nowhere in UTF-8.
  write_file(p, std::string("ok\xff\xfe", 4));
  auto read = read_state_file(p);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), kNotUtf8);
  // An unguarded replace also reads the old file first, so text it cannot accept stops the write
  // and the bytes stay as they were.
  EXPECT_FALSE(replace_file_atomically(p, "x").ok());
  EXPECT_EQ(read_file(p), std::string("ok\xff\xfe", 4));
}

TEST_F(StateFiles, ReplaceLeavesModeSixHundredWhateverItWasBefore) {
  const auto p = root() / "settings.json";
  write_file(p, "old");
  // The old mode differs from the expected 0600, so a writer that copied the mode of the file it
  // replaces would fail this test.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ::umask(0);  // the writer must not depend on the process umask
  auto s = replace_file_atomically(p, "new");
  ::umask(022);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_FALSE(fs::exists(root() / "settings.pilot-tmp"));
}

TEST_F(StateFiles, ClientFileKeepsItsModeAndANewOneIsOwnerOnly) {
  const auto shared = root() / "config.toml";
  write_file(shared, "model = \"a\"\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  ::umask(0);
  // With a umask of 0, no permission bit is masked at creation, so the 0640 found afterwards must
  // have been chosen by the writer from the old file.
  Status kept = replace_client_file_if_unchanged(shared, "model = \"a\"\n", "model = \"b\"\n");
  ::umask(022);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(read_file(shared), "model = \"b\"\n");
  EXPECT_EQ(file_mode(shared), 0640u);
  // The umask is 022 again here. A mode passed only at creation would come out as 0664 & ~022 =
  // 0644, so the group write bit survives only if the writer sets the mode explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  ASSERT_TRUE(replace_client_file_atomically(shared, "model = \"c\"\n").ok());
  EXPECT_EQ(file_mode(shared), 0664u);

  const auto fresh = root() / "settings.json";
  // An empty expected text stands for a missing file. With no old mode to keep, the new file gets
  // 0600.
  ASSERT_TRUE(replace_client_file_if_unchanged(fresh, "", "{}\n").ok());
  EXPECT_EQ(file_mode(fresh), 0600u);
  // The application's own files stay owner-only through the same directory.
  ASSERT_TRUE(replace_file_atomically(root() / "ledger.json", "{}").ok());
  EXPECT_EQ(file_mode(root() / "ledger.json"), 0600u);
}

TEST_F(StateFiles, ReadOnlyClientFileIsRefusedAndLeftAlone) {
  const auto locked = root() / "settings.json";
  write_file(locked, "{\"theme\": \"dark\"}\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  // A rename needs write permission on the directory, not on the file, so the system alone would
  // let a 0444 file be replaced. The refusal has to be a check of the code's own. All three calls
  // run before the first assertion, as the list is built first.
  for (Status refused : {replace_client_file_if_unchanged(locked, "{\"theme\": \"dark\"}\n", "{}"),
                         replace_client_file_atomically(locked, "{}"), refuse_read_only_client_file(locked)}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kClientFileReadOnly);
  }
  EXPECT_EQ(read_file(locked), "{\"theme\": \"dark\"}\n");
  EXPECT_EQ(file_mode(locked), 0444u);
  EXPECT_FALSE(fs::exists(root() / "settings.pilot-tmp"));
  // A missing file is not read-only, so a caller can make this check before it knows whether the
  // file exists.
  EXPECT_TRUE(refuse_read_only_client_file(root() / "missing.json").ok());
}

TEST_F(StateFiles, ReplaceCreatesAMissingTarget) {
  const auto p = root() / "fresh.json";
  ASSERT_TRUE(replace_file_atomically(p, "hello").ok());
  EXPECT_EQ(read_file(p), "hello");
  EXPECT_EQ(file_mode(p), 0600u);
}

// The temporary files beside `dir/<stem>`: the one in use and the leftovers set aside.
std::vector<fs::path> temporaries_of(const fs::path &dir, const std::string &stem) {
  // The prefix match finds both `<stem>.pilot-tmp` and the names with `-left-` after it. Directory
  // order is unspecified, so the result is sorted to let two listings be compared directly.
  std::vector<fs::path> found;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(stem + ".pilot-tmp", 0) == 0) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(StateFiles, LeftoverOfAnEndedWriterIsSetAsideAndTheReplaceGoesOn) {
  const auto p = root() / "settings.json";
  const auto temp = root() / "settings.pilot-tmp";
  write_file(p, "current");
  write_file(temp, "left by a kill");
  ASSERT_TRUE(replace_file_if_unchanged(p, "current", "new").ok());
  EXPECT_EQ(read_file(p), "new");
  // What the ended writer was about to put in place is kept beside the file.
  const auto left = temporaries_of(root(), "settings");
  // Exactly one match means the leftover was moved and not copied, and that the writer's own
  // temporary is gone as well.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename().string().rfind("settings.pilot-tmp-left-", 0), 0u) << left[0];
  EXPECT_EQ(read_file(left[0]), "left by a kill");
  // A second leftover goes aside beside the first.
  write_file(temp, "left again");
  ASSERT_TRUE(replace_file_atomically(p, "newer").ok());
  EXPECT_EQ(read_file(p), "newer");
  // Two files remain, so the second leftover got a name of its own and did not overwrite the
  // first.
  EXPECT_EQ(temporaries_of(root(), "settings").size(), 2u);
}

// A temporary that a writer still holds, or that is not a plain file, is not a leftover:
// the replace refuses, names it and leaves everything as it is.
TEST_F(StateFiles, TemporaryNotLeftByAnEndedWriterRefusesNamingIt) {
  struct Case {
    const char *name;
    // Puts something at the temporary's path. Returns the holder that keeps it held, or null where
    // the obstacle needs no live owner.
    std::function<std::unique_ptr<testing::HeldTemporary>(const fs::path &temp)> arrange;
  };
  const Case cases[] = {
      {"held by a writer", [](const fs::path &temp) { return std::make_unique<testing::HeldTemporary>(temp, "half"); }},
      {"a link",
       [&](const fs::path &temp) {
         write_file(root() / "elsewhere", "half");
         fs::create_symlink(root() / "elsewhere", temp);
         return nullptr;
       }},
      {"a directory",
       [](const fs::path &temp) {
         fs::create_directories(temp);
         return nullptr;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir(std::string("held-") + c.name) / "config.toml";
    const auto temp = temporary_path_for(p);
    write_file(p, "current");
    // The holder must stay alive through both replaces below, since destroying it ends the hold
    // and turns the file into an ordinary leftover.
    auto holder = c.arrange(temp);
    if (holder) {
      ASSERT_TRUE(holder->held());
    }
    // Listed after the obstacle is in place, so an equal listing later shows that it was neither
    // removed nor set aside, and that no further temporary was added.
    const auto before = temporaries_of(p.parent_path(), "config");
    for (Status refused : {replace_file_atomically(p, "new"), replace_client_file_if_unchanged(p, "current", "new")}) {
      ASSERT_FALSE(refused.ok());
      // The message is the fixed text, a full-width colon and the full path of the temporary, so
      // the user can find the file that is in the way.
      EXPECT_EQ(refused.error(), std::string(kLeftoverTemporaryKept) + "：" + temp.string());
    }
    EXPECT_EQ(read_file(p), "current");
    EXPECT_EQ(temporaries_of(p.parent_path(), "config"), before);
    if (holder) {
      // Once its writer has ended it is a leftover like any other.
      holder.reset();
      // The same path that was just refused now succeeds, so what decides is whether a writer
      // still holds the file, not its name or its contents.
      ASSERT_TRUE(replace_file_atomically(p, "new").ok());
      EXPECT_EQ(read_file(p), "new");
    }
  }
}

// Writers of one file at the same moment: each either writes its whole text or refuses
// with the temporary's name; none ever puts another's unfinished temporary in place.
TEST_F(StateFiles, ConcurrentWritersOfOneFileNeverPutAnUnfinishedTemporaryInPlace) {
  const auto p = root() / "ledger.json";
  constexpr int kWriters = 3;
  constexpr int kRounds = 8;
  auto text_of = [](int writer, int round) {
    // The text is 65536 copies of the writer's letter and then the round: writer 1 in round 3
    // gives a run of `b` ending in `3`. A truncated text or a mix of two writers equals none of
    // the 24 valid texts.
    return std::string(64 * 1024, static_cast<char>('a' + writer)) + std::to_string(round);
  };
  // The starting content is itself one of the valid texts, so a read before the first successful
  // replace also passes the check for a whole file.
  write_file(p, text_of(0, 0));
  std::vector<std::future<std::vector<std::string>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The other
    // captures are references to locals, which stay alive until the futures have been waited for.
    writers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<std::string> problems;
      for (int round = 0; round < kRounds; ++round) {
        Status written = replace_file_atomically(p, text_of(w, round));
        // Losing to another writer is an accepted outcome, reported either as a temporary still in
        // use or as a target changed before the rename. Other errors count as problems.
        if (!written.ok() && written.error().rfind(kLeftoverTemporaryKept, 0) != 0 &&
            written.error() != kChangedBeforeRename)
          problems.push_back(written.error());
        const std::string now = read_file(p);
        bool whole = false;
        // Another writer may have replaced the file since this thread's own write, so the text is
        // compared with what each writer could have produced in each round, not just with this
        // thread's.
        for (int other = 0; other < kWriters && !whole; ++other)
          for (int r = 0; r < kRounds && !whole; ++r) whole = now == text_of(other, r);
        if (!whole) problems.push_back("a torn file: " + now.substr(0, 16) + "... of " + std::to_string(now.size()));
      }
      return problems;
    }));
  }
  for (auto &writer : writers)
    for (const std::string &problem : writer.get()) ADD_FAILURE() << problem;
  // `get()` above has waited for the writers, so a temporary under the working name could no
  // longer belong to a running one.
  EXPECT_FALSE(fs::exists(root() / "ledger.pilot-tmp"));
}

TEST_F(StateFiles, TempFileThatCannotBeCreatedGivesItsOwnMessage) {
  // The target's directory does not exist: the target reads as absent, but nothing can
  // be created beside it.
  const auto p = root() / "no-such-dir" / "settings.json";
  auto s = replace_file_atomically(p, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "无法创建写入临时文件，已保留原文件和现有现场");
  // The replace creates only the file and not a missing parent; making directories is the job of
  // `prepare_private_directory`.
  EXPECT_FALSE(fs::exists(p.parent_path()));
}

TEST_F(StateFiles, PrivateRootReachedThroughALinkIsRefused) {
  const auto data = root();
  const auto real_dir = dir("elsewhere");
  ASSERT_EQ(::symlink(real_dir.c_str(), (data / "linked").c_str()), 0);
  store::register_private_store_root(data);
  // The link is a directory in the middle of the path while the last component does not exist yet,
  // so checking only the target itself would miss it.
  auto s = replace_file_atomically(data / "linked" / "doc.json", "x");
  // Unregistered before the first assertion, because a failing `ASSERT` returns from the test and
  // would leave the root registered for later tests.
  store::unregister_private_store_root(data);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kPrivateDirLinked);
  EXPECT_FALSE(fs::exists(real_dir / "doc.json"));
  EXPECT_FALSE(fs::exists(real_dir / "doc.pilot-tmp"));
}

TEST_F(StateFiles, GuardedReplaceRefusesWhenTheFileDiffersFromExpected) {
  const auto p = root() / "settings.json";
  write_file(p, "outside edit");
  auto s = replace_file_if_unchanged(p, "what we read", "ours");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "配置在写入前被其他软件修改，用户文件已保留");
  EXPECT_EQ(read_file(p), "outside edit");
  EXPECT_FALSE(fs::exists(root() / "settings.pilot-tmp"));
}

TEST_F(StateFiles, GuardedReplaceWithEmptyExpectationAcceptsMissingOrEmptyOnly) {
  const auto missing = root() / "a.json";
  EXPECT_TRUE(replace_file_if_unchanged(missing, "", "1").ok());
  EXPECT_EQ(read_file(missing), "1");
  const auto empty = root() / "b.json";
  write_file(empty, "");
  EXPECT_TRUE(replace_file_if_unchanged(empty, "", "2").ok());
  EXPECT_EQ(read_file(empty), "2");
  const auto full = root() / "c.json";
  write_file(full, "x");
  // Against an existing file the empty expectation is an ordinary comparison: `x` differs from the
  // empty text, so the write is refused.
  EXPECT_EQ(replace_file_if_unchanged(full, "", "3").error(), "配置在写入前被其他软件修改，用户文件已保留");
  EXPECT_EQ(read_file(full), "x");
}

TEST_F(StateFiles, OutsideChangeBetweenSnapshotAndRenameIsRefusedAndOurTempRemoved) {
  const auto p = root() / "settings.json";
  write_file(p, "before");
  // The outside program writes while our temporary file is being flushed, that is after
  // the snapshot and before the re-read.
  g_fsync_fault.on_sync = [&] { write_file(p, "outside"); };
  auto s = replace_file_atomically(p, "ours");
  // Reset before the assertions: a failing `ASSERT` returns early, and a hook left behind would
  // refer to locals that no longer exist.
  g_fsync_fault = {};
  ASSERT_FALSE(s.ok());
  // This differs from the message of the guarded replace above. That one reports a mismatch found
  // before writing; this one reports a change found after the temporary was written.
  EXPECT_EQ(s.error(), "配置在准备替换时被其他软件修改，用户文件已保留");
  EXPECT_EQ(read_file(p), "outside");
  EXPECT_FALSE(fs::exists(root() / "settings.pilot-tmp"));
}

// A save of another program after the last read of the target and before the rename:
// in place (same file, other size), by its own rename (another file), or by creating a
// target that was missing. Each is refused and the save is what the file holds.
TEST_F(StateFiles, SaveBetweenTheLastReadAndTheRenameIsRefusedAndKept) {
  struct Case {
    const char *name;
    // No value means the target is missing when the replace starts.
    std::optional<std::string> before;
    std::function<void(const fs::path &)> save;
  };
  const std::string saved = "{\n  \"ui\": {\"hideTips\": false}\n}\n";
  const Case cases[] = {
      {"in place", "{\n  \"ui\": {}\n}\n", [&](const fs::path &p) { write_file(p, saved); }},
      {"by rename", "{\n  \"ui\": {}\n}\n",
       [&](const fs::path &p) {
         // Writing a second file and renaming it over the target gives the path another inode, as
         // editors that save by rename do.
         write_file(fs::path(p).concat(".editor"), saved);
         fs::rename(fs::path(p).concat(".editor"), p);
       }},
      {"created", std::nullopt, [&](const fs::path &p) { write_file(p, saved); }},
  };
  for (const Case &c : cases) {
    const fs::path p = dir(std::string("save-") + c.name) / "settings.json";
    if (c.before) write_file(p, *c.before);
    int runs = 0;
    // The counter limits the save to the first call for this target. The later check that it is 1
    // also proves that the hook was reached, so a case cannot pass without its interference.
    set_before_rename_hook([&](const fs::path &target) {
      if (target == p && runs++ == 0) c.save(p);
    });
    Status replaced = replace_client_file_if_unchanged(p, c.before.value_or(""), "{\"wired\": true}\n");
    set_before_rename_hook({});
    ASSERT_EQ(runs, 1) << c.name;
    ASSERT_FALSE(replaced.ok()) << c.name;
    EXPECT_EQ(replaced.error(), kChangedBeforeRename) << c.name;
    // The file must hold the complete save, since refusing alone would not show that the other
    // program's text survived.
    EXPECT_EQ(read_file(p), saved) << c.name;
    EXPECT_FALSE(fs::exists(temporary_path_for(p))) << c.name;
  }
}

// A save of another program at the very moment of the rename, after every check: in
// place, by its own rename, or creating a target that was missing. The new file went in
// by an exchange (or a rename that replaces nothing); what came out is not what was
// checked, so the save goes back, stays, and the replace refuses.
TEST_F(StateFiles, SaveDuringTheRenameIsExchangedBackAndKept) {
  struct Case {
    const char *name;
    std::optional<std::string> before;
    std::function<void(const fs::path &)> save;
  };
  const std::string saved = "{\n  \"ui\": {\"hideTips\": false}\n}\n";
  const Case cases[] = {
      {"in place", "{\n  \"ui\": {}\n}\n", [&](const fs::path &p) { write_file(p, saved); }},
      {"by rename", "{\n  \"ui\": {}\n}\n",
       [&](const fs::path &p) {
         write_file(fs::path(p).concat(".editor"), saved);
         // The raw system call keeps the simulated program's rename away from the `rename` defined
         // in this binary, so only the writer's own calls meet the fault record.
         ASSERT_EQ(::syscall(SYS_rename, fs::path(p).concat(".editor").c_str(), p.c_str()), 0);
       }},
      {"created", std::nullopt, [&](const fs::path &p) { write_file(p, saved); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir(std::string("rename-") + c.name) / "settings.json";
    if (c.before) write_file(p, *c.before);
    int saves = 0;
    g_rename_fault.on_rename = [&](const char *to) {
      if (to == p.string() && saves++ == 0) c.save(p);
    };
    Status replaced = replace_client_file_if_unchanged(p, c.before.value_or(""), "{\"wired\": true}\n");
    // Cleared before the assertions, since the lambda refers to `p`, `c` and `saves`, which go out
    // of scope with this round of the loop.
    g_rename_fault = {};
    ASSERT_EQ(saves, 1);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), kChangedBeforeRename);
    EXPECT_EQ(read_file(p), saved);
    EXPECT_FALSE(fs::exists(temporary_path_for(p)));
  }
}

// Where the file system cannot exchange, the new file goes in by a plain rename.
TEST_F(StateFiles, FileSystemWithoutExchangeStillReplaces) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "existing" : "new");
    const fs::path p = dir(existed ? "plain-existing" : "plain-new") / "config.toml";
    if (existed) write_file(p, "model = \"a\"\n");
    // Makes `renameat2` fail with EINVAL whenever flags are given, while a plain rename still
    // reaches the kernel. Both an existing and a new target must get through this way.
    g_rename_fault.refuse_flags = true;
    Status replaced = replace_client_file_if_unchanged(p, existed ? "model = \"a\"\n" : "", "model = \"b\"\n");
    g_rename_fault = {};
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(read_file(p), "model = \"b\"\n");
    EXPECT_FALSE(fs::exists(temporary_path_for(p)));
  }
}

TEST_F(StateFiles, OutsideCreationOfAMissingTargetIsRefused) {
  const auto p = root() / "new.json";
  g_fsync_fault.on_sync = [&] { write_file(p, "theirs"); };
  // The target is still missing at the first check, so the empty expectation holds. Only the
  // second look, after the flush, can notice the new file.
  auto s = replace_file_if_unchanged(p, "", "ours");
  g_fsync_fault = {};
  EXPECT_EQ(s.error(), "配置在准备替换时被其他软件修改，用户文件已保留");
  EXPECT_EQ(read_file(p), "theirs");
  EXPECT_FALSE(fs::exists(root() / "new.pilot-tmp"));
}

TEST_F(StateFiles, ForeignTempFileAfterRefusalIsKept) {
  // When the temporary file no longer holds what this call wrote, it is not ours to
  // remove.
  const auto p = root() / "settings.json";
  const auto temp = root() / "settings.pilot-tmp";
  write_file(p, "before");
  // The two writes do different work: the one to the target makes the replace refuse, and the one
  // to the temporary makes the clean-up find foreign text.
  g_fsync_fault.on_sync = [&] {
    write_file(p, "outside");
    write_file(temp, "somebody else's");
  };
  auto s = replace_file_atomically(p, "ours");
  g_fsync_fault = {};
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(read_file(temp), "somebody else's");
}

TEST_F(StateFiles, FailedFlushRemovesItsOwnTempFileSoLaterWritesWork) {
  const auto p = root() / "settings.json";
  write_file(p, "before");
  g_fsync_fault.fail_with = EIO;
  auto s = replace_file_atomically(p, "ours");
  g_fsync_fault = {};
  ASSERT_FALSE(s.ok());
  // EIO is 5 on Linux, so the message has to carry the system's error number and not just a
  // general failure text.
  EXPECT_NE(s.error().find("os error 5"), std::string::npos) << s.error();
  EXPECT_EQ(read_file(p), "before");
  EXPECT_FALSE(fs::exists(root() / "settings.pilot-tmp"));
  ASSERT_TRUE(replace_file_atomically(p, "ours").ok());
  EXPECT_EQ(read_file(p), "ours");
}

TEST_F(StateFiles, PathIsCanonicalIgnoresSlashesAndRefusesLinksAndDots) {
  const auto d = dir("canon");
  const std::string base = d.string();
  fs::create_directories(d / "sub");
  ASSERT_EQ(::symlink((d / "sub").c_str(), (d / "via").c_str()), 0);
  // Repeated and trailing slashes do not count against a path, but a `.`, a `..` or a link does,
  // even where the path leads to the same directory.
  const std::pair<std::string, bool> cases[] = {
      {base + "/sub", true},  {base + "/sub/", true},   {base + "//sub", true},
      {base + "/via", false}, {base + "/./sub", false}, {base + "/sub/../sub", false},
  };
  for (const auto &[path, want] : cases) {
    auto got = path_is_canonical(path);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error();
    EXPECT_EQ(*got, want) << path;
  }
  // A missing path gives an error and not `false`, so callers must check the result before using
  // its value.
  EXPECT_FALSE(path_is_canonical(base + "/missing").ok());
  EXPECT_FALSE(is_plain_file(d / "sub"));
  write_file(d / "sub" / "f", "x");
  EXPECT_TRUE(is_plain_file(d / "sub" / "f"));
  // `via/f` leads to the same regular file that was accepted one line earlier. It is refused
  // because a directory on the way to it is a link.
  EXPECT_FALSE(is_plain_file(d / "via" / "f"));
}

TEST_F(StateFiles, PreparePrivateDirectoryCreatesItWithModeSevenHundred) {
  const auto base = root();
  const auto target = base / "a" / "b";
  // Neither `a` nor `b` exists yet, so missing parents are created too. The path handed back is
  // the target as it was asked for.
  auto made = prepare_private_directory(base, target);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, target);
  EXPECT_EQ(file_mode(target), 0700u);

  ASSERT_EQ(::symlink(target.c_str(), (base / "link").c_str()), 0);
  auto via_link = prepare_private_directory(base, base / "link" / "c");
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error(), "配置目录不允许符号链接");
  // The refusal must come before anything is created, or `c` would have appeared in the directory
  // behind the link.
  EXPECT_FALSE(fs::exists(target / "c"));

  auto relative = prepare_private_directory(base, "rel/dir");
  EXPECT_EQ(relative.error(), "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录");
  // The path starts with the base but climbs out through `..`, so a plain prefix comparison would
  // accept it.
  auto dotdot = prepare_private_directory(base, base / ".." / "x");
  EXPECT_EQ(dotdot.error(), "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录");

  write_file(base / "plain", "");
  EXPECT_EQ(prepare_private_directory(base, base / "plain").error(), "配置目录或父目录不是文件夹");
}

TEST_F(StateFiles, CheckDataTreeCollectsFilesAndStopsAtLinksAndSockets) {
  const auto d = dir("tree");
  std::vector<fs::path> files;
  // A data directory that does not exist yet counts as an empty tree, not as a failure.
  ASSERT_TRUE(check_data_tree(d / "missing", files).ok());
  EXPECT_TRUE(files.empty());

  write_file(d / "a.json", "1");
  write_file(d / "x" / "y" / "b.json", "2");
  ASSERT_TRUE(check_data_tree(d, files).ok());
  // The order of the walk is not part of the contract, so the list is sorted before the
  // comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{d / "a.json", d / "x" / "y" / "b.json"}));

  ASSERT_EQ(::symlink("/etc", (d / "x" / "link").c_str()), 0);
  files.clear();
  EXPECT_EQ(check_data_tree(d, files).error(), "数据目录包含重定向，原文件已保留");
  // The link goes first, so the next refusal can be caused only by the socket.
  fs::remove(d / "x" / "link");

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (d / "s").string();
  // `sun_path` is a small fixed array. The size must be strictly less than the array's, because
  // `strcpy` also writes the terminating null.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding to a path creates a socket entry in the tree, which is neither a regular file, a
  // directory nor a link.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  files.clear();
  EXPECT_EQ(check_data_tree(d, files).error(), "数据目录包含非普通文件，原文件已保留");
  ::close(sock);
}

// The identity-guarded replace never reads the target back; what it compares must still
// catch every kind of outside write: a rewrite in place, a replacement, a creation, a
// removal, before our write and while our temporary file is being flushed.
TEST_F(StateFiles, IdentityGuardedReplaceRefusesAnyOutsideWrite) {
  struct Case {
    const char *name;
    bool exists_before;
    bool during_flush;
    std::function<void(const fs::path &)> outside;
  };
  const std::vector<Case> cases = {
      {"rewritten in place", true, false, [](const fs::path &p) { write_file(p, "outside edit"); }},
      {"rewritten while flushing", true, true, [](const fs::path &p) { write_file(p, "outside edit"); }},
      {"replaced while flushing", true, true,
       [](const fs::path &p) {
         // The replacement holds the same text, `before`, as the original, so comparing contents
         // would miss it. Only the identity of the file tells the two apart.
         write_file(p.string() + ".other", "before");
         fs::rename(p.string() + ".other", p);
       }},
      {"removed", true, false, [](const fs::path &p) { fs::remove(p); }},
      {"created", false, false, [](const fs::path &p) { write_file(p, "theirs"); }},
      {"created while flushing", false, true, [](const fs::path &p) { write_file(p, "theirs"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = root() / "index.json";
    fs::remove(p);
    if (c.exists_before) write_file(p, "before");
    // Taken after the case's starting state is set up and before the outside write. For a missing
    // file it is an empty optional, which is then the expectation that no file exists.
    auto expected = state_file_identity(p);
    ASSERT_TRUE(expected.ok());
    ASSERT_EQ(expected->has_value(), c.exists_before);
    if (c.during_flush)
      g_fsync_fault.on_sync = [&] { c.outside(p); };
    else
      c.outside(p);
    auto written = replace_file_if_same_identity(p, *expected, "ours");
    g_fsync_fault = {};
    ASSERT_FALSE(written.ok());
    // The message tells at which stage the change was caught: during the flush it is the second
    // check that refuses, otherwise the first, before writing.
    EXPECT_EQ(written.error(), c.during_flush ? "配置在准备替换时被其他软件修改，用户文件已保留"
                                              : "配置在写入前被其他软件修改，用户文件已保留");
    // In the case `removed` there is no file to read, and the refused replace is not required to
    // bring one back.
    if (fs::exists(p)) {
      EXPECT_NE(read_file(p), "ours");
    }
    EXPECT_FALSE(fs::exists(root() / "index.pilot-tmp"));
  }
}

TEST_F(StateFiles, IdentityGuardedReplaceAnswersTheIdentityTheNextWriteExpects) {
  const auto p = root() / "index.json";
  auto first = replace_file_if_same_identity(p, std::nullopt, "one");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(read_file(p), "one");
  auto now = state_file_identity(p);
  ASSERT_TRUE(now.ok() && now->has_value());
  // The returned identity equals a fresh look at the file, so a caller can chain writes by passing
  // each result to the next call.
  EXPECT_EQ(**now, *first);
  auto second = replace_file_if_same_identity(p, *first, "second text");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(read_file(p), "second text");
  // The old file still exists while its successor is being written, so the two cannot share an
  // inode number. A different number shows a new file put in place, not a rewrite.
  EXPECT_NE(second->inode, first->inode);
  // The identity of a file no longer there is refused.
  EXPECT_FALSE(replace_file_if_same_identity(p, *first, "three").ok());
  EXPECT_EQ(read_file(p), "second text");
}

TEST_F(StateFiles, ReplaceInPiecesWritesThePiecesInOrderOrLeavesTheFileAsItWas) {
  const auto p = root() / "index.json";
  write_file(p, "before");
  auto before = state_file_identity(p);
  ASSERT_TRUE(before.ok() && before->has_value());
  // Small pieces past the gathering buffer, and one piece larger than it.
  std::vector<std::string> pieces;
  // Each piece is 47 bytes plus its digits, from 48 bytes for 0 to 52 for 29999. Together they
  // come to 1548890 bytes, so the text arrives in very many small calls.
  for (int i = 0; i < 30000; ++i) pieces.push_back("piece " + std::to_string(i) + std::string(40, 'x') + "\n");
  pieces.push_back(std::string(3 << 20, 'y'));
  pieces.push_back("end");
  std::string whole;
  for (const auto &piece : pieces) whole += piece;
  auto hand_out = [&](const TextSink &sink) -> Status {
    for (const auto &piece : pieces) TSY_TRY(sink(piece));
    return {};
  };

  struct Case {
    const char *name;
    std::function<Status(const TextSink &)> pieces;
    bool during_flush;
    const char *error;
  };
  const std::vector<Case> refused = {
      {"the text could not be made",
       [&](const TextSink &sink) -> Status {
         // Two MiB (2097152 bytes) have already been handed over when the producer gives up, so a
         // good part of the text may have left memory. None of it may reach the target.
         TSY_TRY(sink(whole.substr(0, 2 << 20)));
         return fail("not made");
       },
       false, "not made"},
      {"changed while flushing", hand_out, true, "配置在准备替换时被其他软件修改，用户文件已保留"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    if (c.during_flush) g_fsync_fault.on_sync = [&] { write_file(p, "outside edit"); };
    auto written = replace_file_if_same_identity_in_pieces(p, *before, c.pieces);
    g_fsync_fault = {};
    ASSERT_FALSE(written.ok());
    // The producer's own error must come back unchanged, not wrapped in a message of the writer.
    EXPECT_EQ(written.error(), c.error);
    EXPECT_NE(read_file(p), whole);
    EXPECT_FALSE(fs::exists(root() / "index.pilot-tmp"));
    // The file is written afresh and its identity taken again, because the old identity may no
    // longer match and the next replace would then be refused for the wrong reason.
    write_file(p, "before");
    before = state_file_identity(p);
    ASSERT_TRUE(before.ok() && before->has_value());
  }

  auto written = replace_file_if_same_identity_in_pieces(p, *before, hand_out);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(p), whole);
  auto now = state_file_identity(p);
  ASSERT_TRUE(now.ok() && now->has_value());
  EXPECT_EQ(**now, *written);
  // The size is that of the whole text: 1548890 + 3145728 + 3 = 4694621 bytes.
  EXPECT_EQ(written->size, whole.size());
}

TEST_F(StateFiles, OwnFileReplaceReadsBackOnlyWhatItDidNotWrite) {
  const auto p = root() / "record.json";
  // Text no reader accepts shows whether the old file was read back.
  const std::string unreadable("ok\xff\xfe", 4);
  auto first = replace_own_file(p, std::nullopt, unreadable);
  ASSERT_TRUE(first.ok()) << first.error();
  auto now = state_file_identity(p);
  ASSERT_TRUE(now.ok() && now->has_value());
  EXPECT_EQ(**now, *first);
  // The identity matches, so the invalid bytes now in the file are never looked at. Reading them
  // back would give `kNotUtf8`, as the stale identity below does.
  auto second = replace_own_file(p, *first, unreadable + "2");
  ASSERT_TRUE(second.ok()) << "our own file is not read back: " << second.error();
  EXPECT_EQ(read_file(p), unreadable + "2");

  // An identity that is no longer the file's: read and checked as a plain replace.
  auto stale = replace_own_file(p, *first, "x");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), kNotUtf8);
  EXPECT_EQ(read_file(p), unreadable + "2");

  const auto real = root() / "real.json";
  write_file(real, "{}");
  fs::remove(p);
  ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0);
  // The identity belongs to a file that has since been removed, and a link now stands at its path.
  // Having written the earlier file gives no right to replace the link.
  auto linked = replace_own_file(p, *second, "ours");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), kIsolatedDirNoLinks);
  EXPECT_TRUE(fs::is_symlink(p));
  EXPECT_EQ(read_file(real), "{}");
}

TEST_F(StateFiles, OwnFileReplaceRefusesAWriteWhileItFlushes) {
  struct Case {
    const char *name;
    bool exists_before;
    bool written_by_us;
  };
  const Case cases[] = {{"our own file", true, true}, {"absent", false, false}, {"somebody else's file", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = root() / "owners.json";
    fs::remove(p);
    // Stays empty both for an absent file and for somebody else's. For `replace_own_file` an empty
    // identity therefore means that the caller knows of no file of its own, not that none exists.
    std::optional<FileIdentity> own;
    if (c.written_by_us) {
      auto written = replace_own_file(p, std::nullopt, "before");
      ASSERT_TRUE(written.ok()) << written.error();
      own = *written;
    } else if (c.exists_before) {
      write_file(p, "before");
    }
    // Set only after the preparation, because the `replace_own_file` call above flushes as well
    // and would have used up the hook.
    g_fsync_fault.on_sync = [&] { write_file(p, "outside edit"); };
    auto replaced = replace_own_file(p, own, "ours");
    g_fsync_fault = {};
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error(), "配置在准备替换时被其他软件修改，用户文件已保留");
    EXPECT_EQ(read_file(p), "outside edit");
    EXPECT_FALSE(fs::exists(root() / "owners.pilot-tmp"));
  }
}

TEST_F(StateFiles, RemoveEmptyDirsKeepsTheChainToTheOnlyFile) {
  const auto d = dir("prune");
  fs::create_directories(d / "e1" / "e2");
  fs::create_directories(d / "k1" / "e3");
  write_file(d / "k1" / "k2" / "file", "x");
  // `e1` becomes empty only once `e2` is gone, so children have to be removed before their parent
  // is judged. `k1` loses `e3` but stays, since `k2` still holds a file.
  remove_empty_dirs(d);
  EXPECT_FALSE(fs::exists(d / "e1"));
  EXPECT_FALSE(fs::exists(d / "k1" / "e3"));
  EXPECT_EQ(read_file(d / "k1" / "k2" / "file"), "x");
}

}  // namespace
}  // namespace tessary::store

// Defined with C linkage outside the namespaces, so that the writer's calls bind to it in place of
// the library's function.
extern "C" int fsync(int fd) {
  auto &fault = tessary::store::g_fsync_fault;
  if (fault.on_sync) {
    // The hook is moved out and the field cleared before it runs, so a flush made inside the hook
    // cannot start it again. The explicit null is needed because a moved-from `std::function` has
    // an unspecified state.
    auto once = std::move(fault.on_sync);
    fault.on_sync = nullptr;
    once();
  }
  if (fault.fail_with != 0) {
    errno = fault.fail_with;
    return -1;
  }
  // Goes straight to the kernel, because calling `fsync` here would call this function again.
  // `syscall` sets errno on failure, so real errors look the same to the caller.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// The renames that put a new file in place (see RenameFault).
extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  auto &fault = tessary::store::g_rename_fault;
  if (fault.on_rename) {
    auto once = std::move(fault.on_rename);
    fault.on_rename = nullptr;
    once(to);
  }
  // Checked after the hook, so a test could combine both. Calls without flags pass, as they ask
  // for nothing beyond a plain rename.
  if (fault.refuse_flags && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

// Shares the one-time hook with `renameat2`, so whichever call comes first uses it up. It takes no
// flags, so `refuse_flags` has no effect here and the writer's fallback gets through.
extern "C" int rename(const char *from, const char *to) {
  auto &fault = tessary::store::g_rename_fault;
  if (fault.on_rename) {
    auto once = std::move(fault.on_rename);
    fault.on_rename = nullptr;
    once(to);
  }
  return static_cast<int>(::syscall(SYS_rename, from, to));
}
