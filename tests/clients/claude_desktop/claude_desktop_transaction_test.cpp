/*
 * Runs a journaled write of several Claude Desktop files against a fixture home and compares what
 * is left on disk. A commit takes a list of changes, each a path with its text before and after,
 * where no value stands for an absent file. The journal holds that list as JSON while the commit
 * runs, and recovery reads it back to restore the earlier texts. Tests steer this by passing their
 * own writer callback into the commit, or by placing a journal by hand before recovery. Failures
 * are checked by their exact message and by the files that remain.
 */
#include "clients/claude_desktop/claude_desktop_transaction.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "clients/claude_desktop/claude_desktop_files.hpp"
#include "clients/claude_desktop/claude_desktop_fixture.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class DesktopTransaction : public tessary::testing::DesktopHome {
 protected:
  // Asks the code under test for the path, so the tests look where a commit leaves its journal and
  // recovery reads it.
  std::filesystem::path journal() const { return desktop_recovery_path(data_dir()); }

  // Writes through the plain file helper and not through a commit, so a test can start recovery
  // from any list of changes it likes.
  void write_journal(const json &changes, int version = 1) {
    write_file(journal(), json{{"version", version}, {"changes", changes}}.dump(2));
  }
};

TEST_F(DesktopTransaction, CrashAfterTheJournalAndOneFileRollsBackAtTheNextStart) {
  const auto p = paths();
  // The file has to hold the first change's earlier text, or the commit would be refused before it
  // wrote anything.
  write_file(p.first_party_config, R"({"deploymentMode":"1p"})");
  // The first change replaces an existing file and the other two create new ones, so a rollback
  // has to restore a text as well as leave no new file behind.
  const std::vector<DesktopChange> changes = {
      {p.first_party_config, R"({"deploymentMode":"1p"})", R"({"deploymentMode":"3p"})"},
      {p.third_party_config, std::nullopt, R"({"deploymentMode":"3p"})"},
      {desktop_ledger_path(data_dir()), std::nullopt, "{}"}};

  // SIGKILL cannot be caught, so it needs a process of its own. No destructor or error path runs
  // in the child, and the disk is all the next start has to go on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The application stops dead right after the first file was written.
    int applied = 0;
    const DesktopFileWriter writer = [&](const std::filesystem::path &path, const std::optional<std::string> &before,
                                         const std::optional<std::string> &after) {
      Status written = write_claude_desktop_file(path, before, after);
      // The kill follows the real write, so it falls between the first file and the second, with
      // the journal already on disk.
      if (++applied == 1) ::kill(::getpid(), SIGKILL);
      return written;
    };
    (void)begin_claude_desktop_transaction(desktop_state(), changes, writer);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that got as far as _exit(0) would end normally and fail here, so the checks below
  // really follow a commit cut short.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  // Pins the half-done state before recovery runs. Without it, a commit that wrote nothing could
  // lead to the same final state and pass.
  ASSERT_TRUE(exists(journal()));
  ASSERT_EQ(read_file(p.first_party_config), R"({"deploymentMode":"3p"})");
  ASSERT_FALSE(exists(p.third_party_config));

  // The next start.
  Status recovered = recover_claude_desktop_transaction(desktop_state());
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(read_file(p.first_party_config), R"({"deploymentMode":"1p"})");
  EXPECT_FALSE(exists(p.third_party_config));
  EXPECT_FALSE(exists(desktop_ledger_path(data_dir())));
  EXPECT_FALSE(exists(journal()));
}

TEST_F(DesktopTransaction, CommitWritesEveryFileAndDeletesTheJournal) {
  const auto p = paths();
  const std::vector<DesktopChange> changes = {{p.meta, std::nullopt, "{\"appliedId\":\"x\"}"},
                                              {p.profile, std::nullopt, "{}"}};
  Status committed = begin_claude_desktop_transaction(desktop_state(), changes);
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_EQ(read_file(p.meta), "{\"appliedId\":\"x\"}");
  EXPECT_EQ(read_file(p.profile), "{}");
  EXPECT_FALSE(exists(journal()));
}

// Unlike the crash above, the commit sees the error itself and undoes its work within the same
// call, so no journal is left for a later start.
TEST_F(DesktopTransaction, FailureHalfWayRollsBackWhatWasWritten) {
  const auto p = paths();
  write_file(p.first_party_config, "{}");
  const std::vector<DesktopChange> changes = {{p.first_party_config, "{}", "{\"deploymentMode\":\"3p\"}"},
                                              {p.third_party_config, std::nullopt, "{}"}};
  int applied = 0;
  const DesktopFileWriter writer = [&](const std::filesystem::path &path, const std::optional<std::string> &before,
                                       const std::optional<std::string> &after) -> Status {
    // The first call goes through to the real writer and the second fails before touching the
    // disk, so one file of two has its new text when the error arises.
    if (++applied == 2) return fail("disk full");
    return write_claude_desktop_file(path, before, after);
  };
  Status committed = begin_claude_desktop_transaction(desktop_state(), changes, writer);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), "disk full");
  // The count stays at 2 because the rollback restores the first file without this callback, which
  // would have counted a third call.
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(read_file(p.first_party_config), "{}");
  EXPECT_FALSE(exists(p.third_party_config));
  EXPECT_FALSE(exists(journal()));
}

// The writer plays another program that rewrites the journal in the middle of a commit. The commit
// must notice that the text is no longer its own and leave it in place.
TEST_F(DesktopTransaction, JournalChangedDuringTheCommitIsKept) {
  const auto p = paths();
  const DesktopFileWriter writer = [&](const std::filesystem::path &path, const std::optional<std::string> &before,
                                       const std::optional<std::string> &after) {
    write_file(journal(), "{\"version\":1,\"changes\":[]}");
    return write_claude_desktop_file(path, before, after);
  };
  Status committed = begin_claude_desktop_transaction(desktop_state(), {{p.profile, std::nullopt, "{}"}}, writer);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), "Claude Desktop 提交期间恢复账本被外部修改，已保留");
  EXPECT_EQ(read_file(journal()), "{\"version\":1,\"changes\":[]}");
  // The new text stays: the commit reports the changed journal as an error but does not undo the
  // file.
  EXPECT_EQ(read_file(p.profile), "{}");
}

TEST_F(DesktopTransaction, RefusalsBeforeAnyWrite) {
  const auto p = paths();
  write_file(p.first_party_config, "{\"user\":1}");
  struct Case {
    std::vector<DesktopChange> changes;
    std::string message;
  };
  // The first path lies in the home but is not a file a transaction may touch. The second change
  // expects {} while the disk holds {"user":1}. The third list has 17 changes, one more than a
  // journal may carry.
  const std::vector<Case> cases = {
      {{{home() / "elsewhere.json", std::nullopt, "{}"}}, "Claude Desktop 事务路径无效"},
      {{{p.first_party_config, "{}", "{\"deploymentMode\":\"3p\"}"}}, "Claude Desktop 配置已被外部修改，未开始写入"},
      {std::vector<DesktopChange>(17, {p.profile, std::nullopt, "{}"}), "Claude Desktop 恢复事务无效"}};
  for (const auto &c : cases) {
    Status committed = begin_claude_desktop_transaction(desktop_state(), c.changes);
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), c.message);
    EXPECT_EQ(read_file(p.first_party_config), "{\"user\":1}");
    EXPECT_FALSE(exists(journal()));
    EXPECT_FALSE(exists(p.profile));
  }
  // Comes after the loop, whose cases need the journal to be absent. Even a journal without
  // changes blocks a new commit, which would otherwise overwrite the record of an earlier one.
  write_journal(json::array());
  Status pending = begin_claude_desktop_transaction(desktop_state(), {{p.profile, std::nullopt, "{}"}});
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(), "Claude Desktop 先前操作尚待恢复，未覆盖恢复记录");
  EXPECT_FALSE(exists(p.profile));
}

TEST_F(DesktopTransaction, JournalsThatCannotBeTrustedAreRefusedAndKept) {
  const auto p = paths();
  const json one = {{"path", p.profile.string()}, {"before", nullptr}, {"after", "{}"}};
  struct Case {
    std::string text;
    std::string message;
  };
  // The 17 entries are well formed one by one, so their number alone is the reason for refusal. A
  // before of 1 is neither text nor null. The last entry still has three keys, but extra stands
  // where after belongs, so counting keys would not be enough.
  const std::vector<Case> cases = {
      {"{broken", "Claude Desktop 事务损坏，恢复记录已保留"},
      {json{{"version", 1}, {"changes", json::array_t(17, one)}}.dump(), "Claude Desktop 恢复事务无效"},
      {json{{"version", 1}, {"changes", "x"}}.dump(), "Claude Desktop 恢复事务无效"},
      {json{{"version", 2}, {"changes", json::array({one})}}.dump(), "Claude Desktop 恢复版本无效"},
      {json{{"version", 1}, {"changes", {{{"path", "/etc/passwd"}, {"before", nullptr}, {"after", "x"}}}}}.dump(),
       "Claude Desktop 恢复路径不匹配，未写入"},
      {json{{"version", 1}, {"changes", {{{"path", p.profile.string()}, {"before", 1}, {"after", "{}"}}}}}.dump(),
       "Claude Desktop 恢复内容无效"},
      {json{{"version", 1}, {"changes", {{{"path", p.profile.string()}, {"before", nullptr}, {"extra", nullptr}}}}}
           .dump(),
       "Claude Desktop 恢复内容无效"}};
  // This is the after text of the entries naming the profile, with an earlier state of absent. A
  // recovery that went ahead regardless would delete the file and be noticed below.
  write_file(p.profile, "{}");
  for (const auto &c : cases) {
    write_file(journal(), c.text);
    Status recovered = recover_claude_desktop_transaction(desktop_state());
    ASSERT_FALSE(recovered.ok()) << c.text;
    EXPECT_EQ(recovered.error(), c.message);
    EXPECT_EQ(read_file(journal()), c.text);
    EXPECT_EQ(read_file(p.profile), "{}");
  }
}

// Recovery accepts a file that holds either its before or its after text. Here meta holds neither
// null nor "ours", so undoing it would destroy what the user wrote.
TEST_F(DesktopTransaction, FileTheUserChangedSinceTheJournalStopsTheRecovery) {
  const auto p = paths();
  write_file(p.first_party_config, "3p text");
  write_file(p.meta, "user's own text");
  write_journal({{{"path", p.first_party_config.string()}, {"before", "1p text"}, {"after", "3p text"}},
                 {{"path", p.meta.string()}, {"before", nullptr}, {"after", "ours"}}});
  Status recovered = recover_claude_desktop_transaction(desktop_state());
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error(), "Claude Desktop 外部修改已保留；事务与加密备份仍保留，可恢复后重试");
  // This file still matches its after text, yet it is not put back either once the other one is
  // found changed.
  EXPECT_EQ(read_file(p.first_party_config), "3p text");
  EXPECT_EQ(read_file(p.meta), "user's own text");
  EXPECT_TRUE(exists(journal()));
}

// The longest journal a commit writes is one a recovery accepts.
TEST_F(DesktopTransaction, JournalOfSixteenChangesIsRecovered) {
  const auto p = paths();
  write_file(p.profile, "ours");
  // Fifteen changes whose files already hold their earlier text, and one to undo.
  json changes = json::array_t(15, {{"path", p.meta.string()}, {"before", nullptr}, {"after", "x"}});
  changes.push_back({{"path", p.profile.string()}, {"before", "theirs"}, {"after", "ours"}});
  // Sixteen is the upper limit: lists of 17 are refused above by the commit and by recovery alike.
  ASSERT_EQ(changes.size(), 16u);
  write_journal(changes);
  Status recovered = recover_claude_desktop_transaction(desktop_state());
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(read_file(p.profile), "theirs");
  EXPECT_FALSE(exists(journal()));
}

// The undo runs from the last change back to the first: when the first cannot be
// written, the later ones are already put back and the journal stays for a retry.
TEST_F(DesktopTransaction, RecoveryUndoesTheLastChangeFirst) {
  const auto p = paths();
  // The first change's folder has become a link: it reads, but is never written through.
  const std::filesystem::path linked_folder = p.first_party_config.parent_path();
  write_file(home() / "real" / p.first_party_config.filename(), "3p text");
  // Only the parent is created, because create_symlink needs the folder's own name to be free.
  std::filesystem::create_directories(linked_folder.parent_path());
  std::filesystem::create_symlink(home() / "real", linked_folder);
  write_file(p.meta, "ours");
  write_journal({{{"path", p.first_party_config.string()}, {"before", "1p text"}, {"after", "3p text"}},
                 {{"path", p.meta.string()}, {"before", "theirs"}, {"after", "ours"}}});
  Status recovered = recover_claude_desktop_transaction(desktop_state());
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error(), "Claude Desktop 路径包含符号链接，未写入");
  // An undo from first to last would have stopped at the link and left "ours" here.
  EXPECT_EQ(read_file(p.meta), "theirs");
  EXPECT_EQ(read_file(p.first_party_config), "3p text");
  EXPECT_TRUE(exists(journal()));
}

TEST_F(DesktopTransaction, WriterRefusesALinkedFolderAndAChangedFile) {
  const auto p = paths();
  write_file(home() / "real" / "x", "");
  std::filesystem::create_directories(p.first_party_config.parent_path().parent_path());
  std::filesystem::create_symlink(home() / "real", p.first_party_config.parent_path());
  // No such file exists behind the link, so the absent earlier text matches and the link is the
  // one reason to refuse.
  Status linked = write_claude_desktop_file(p.first_party_config, std::nullopt, "{}");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "Claude Desktop 路径包含符号链接，未写入");
  EXPECT_FALSE(exists(home() / "real" / "claude_desktop_config.json"));

  write_file(p.meta, "theirs");
  // The caller expects "ours" but the disk holds "theirs", so the writer compares the text again
  // by itself, without relying on a check made earlier by the commit.
  Status changed = write_claude_desktop_file(p.meta, "ours", "new");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "Claude Desktop 文件被外部修改，原内容已保留");
  EXPECT_EQ(read_file(p.meta), "theirs");
}

// Empty text counts as a config without settings. Broken JSON and valid JSON of another kind, such
// as an array, give different errors.
TEST(ClaudeDesktopConfig, EmptyIsAnObjectAndOtherValuesAreRefused) {
  EXPECT_EQ(parse_claude_desktop_config("").value(), json::object());
  EXPECT_EQ(parse_claude_desktop_config("{nope").error(), kClaudeDesktopConfigCorrupt);
  EXPECT_EQ(parse_claude_desktop_config("[1]").error(), kClaudeDesktopConfigNotObject);
}

}  // namespace
}  // namespace tessary::clients
