/*
 * Exercises the backup store against real files in a temporary home: writing a backup, listing the
 * history, picking a restore target and parsing a settings backup. The fixture builds a data root
 * and sets modification times by hand, so listing order follows from the test data and not from
 * how fast the test runs. The name-collision test also needs control over randomness, so the test
 * binary supplies its own getrandom, steered by two globals. Those globals outlive a test, so
 * whoever sets them must put them back before an assertion can leave the test early.
 */
#include "store/backups.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/time_text.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Mixes lower and upper case digits on purpose, so one name shows that both are accepted.
constexpr const char *kHex32 = "0123456789abcdef0123456789ABCDEF";

// While set, the test binary's getrandom hands out this byte only, so that backup names
// become predictable.
std::atomic<int> g_fixed_random{-1};
// Runs once when a fixed random part is handed out.
std::function<void()> g_on_random;

unsigned mode_of(const fs::path &path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If
  // lstat fails, the zeroed struct gives mode 0, which matches neither 0600 nor 0700. lstat
  // reports a link itself, not its target.
  return st.st_mode & 07777;
}

void set_mtime_ms(const fs::path &path, std::int64_t ms) {
  auto when = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  // last_write_time takes file_clock times, whose epoch may differ from the Unix one, hence the
  // conversion.
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// Gives each test an existing but empty data root. The backups directory is left out, so tests can
// tell whether the store created it, or can put a link in its place.
class BackupsTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_root = home() / ".local/share/tessary";
    fs::create_directories(data_root);
  }

  // Listed file names with their restore kinds, in listing order.
  std::vector<std::string> listed() {
    Result<std::vector<BackupRecord>> records = list_backups(data_root);
    // EXPECT is used because gtest's ASSERT macros need a void function; the early return below
    // then keeps a failed result from being dereferenced.
    EXPECT_TRUE(records.ok()) << records.error();
    std::vector<std::string> out;
    if (!records.ok()) return out;
    for (const BackupRecord &r : *records) {
      out.push_back(r.path.filename().string() + " " + r.restore_kind + " " + r.label);
    }
    return out;
  }

  fs::path reset_archive(const std::string &suffix, const std::string &job_text) {
    fs::path archive = data_root.parent_path() / ("tessary-reset-backup-" + suffix);
    fs::create_directories(archive);
    write_file(archive / "job.json", job_text);
    // Must come after the write, since creating job.json updates the directory's own modification
    // time.
    set_mtime_ms(archive, 1000);
    return archive;
  }

  // The path goes in unescaped, so it must not contain a quote or a backslash.
  std::string job_for(const fs::path &root) { return "{\"root\": \"" + root.string() + "\", \"moves\": []}"; }

  fs::path data_root;
};

TEST_F(BackupsTest, WrittenBackupIsPrivateAndNamedByKindTimeAndRandom) {
  Result<fs::path> first = write_backup(data_root, "settings-backup", "json", "{\"theme\": \"day\"}");
  ASSERT_TRUE(first.ok()) << first.error();
  Result<fs::path> second = write_backup(data_root, "settings-backup", "json", "{}");
  ASSERT_TRUE(second.ok()) << second.error();

  // Both writes may fall in the same millisecond; the random part still keeps the names apart.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), data_root / "backups");
  // Thirteen digits is the width of a current Unix time in milliseconds, and sixteen hex digits
  // are eight random bytes.
  EXPECT_TRUE(RE2::FullMatch(first->filename().string(), R"(settings-backup-\d{13}-[0-9a-f]{16}\.json)")) << *first;
  EXPECT_EQ(read_file(*first), "{\"theme\": \"day\"}");
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(mode_of(data_root / "backups"), 0700u);
}

TEST_F(BackupsTest, TakenNameIsNeverOverwritten) {
  // The random part is fixed, and at the moment it is drawn (just before the name's time
  // is read) every name of the next seconds is taken.
  const fs::path dir = data_root / "backups";
  const auto name_at = [&](std::int64_t ms) {
    // Eight bytes of 0x11 print as sixteen ones, which is the random part this test forces.
    return dir / ("settings-backup-" + std::to_string(ms) + "-1111111111111111.json");
  };
  std::int64_t first = 0;
  constexpr std::int64_t kWindow = 3000;
  // Runs inside write_backup, through getrandom. The backups directory must exist by then, because
  // open creates the file but not its parent. An ASSERT in here leaves only the lambda, not the
  // test.
  g_on_random = [&] {
    first = static_cast<std::int64_t>(base::now_unix_ms());
    for (std::int64_t ms = first; ms < first + kWindow; ++ms) {
      const std::string text = "kept " + std::to_string(ms);
      int fd = ::open(name_at(ms).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
  };
  g_fixed_random = 0x11;
  Result<fs::path> written = write_backup(data_root, "settings-backup", "json", "{\"theme\": \"night\"}");
  // Both globals are reset before the first ASSERT, which may return from the test. A hook left
  // behind would hold references to locals that are gone.
  g_fixed_random = -1;
  g_on_random = nullptr;
  ASSERT_NE(first, 0) << "the random part was not drawn";
  ASSERT_FALSE(written.ok()) << *written;
  EXPECT_EQ(written.error(), kBackupPlaceTaken);
  // Checking the contents, not just that the files exist, also catches a name that was truncated
  // or replaced.
  for (std::int64_t ms = first; ms < first + kWindow; ++ms) {
    EXPECT_EQ(read_file(name_at(ms)), "kept " + std::to_string(ms));
  }
}

// Covers a kind without its suffix, a wrong extension, a kind that would climb out of the
// directory, and a kind that listing recognises but writing does not accept.
TEST_F(BackupsTest, UnknownKindOrExtensionIsRefused) {
  for (const auto &[kind, extension] : std::vector<std::pair<std::string, std::string>>{{"settings", "json"},
                                                                                        {"config-backup", "yaml"},
                                                                                        {"../settings-backup", "json"},
                                                                                        {"desktop-migration", ""}}) {
    Result<fs::path> written = write_backup(data_root, kind, extension, "x");
    ASSERT_FALSE(written.ok()) << kind << "." << extension;
    EXPECT_EQ(written.error(), kBackupKindInvalid);
  }
  // Refusal has to come before any change on disk, so not even the directory may appear.
  EXPECT_FALSE(fs::exists(data_root / "backups"));
}

TEST_F(BackupsTest, SymlinkedBackupsDirectoryIsNotWrittenThrough) {
  fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, data_root / "backups");
  EXPECT_FALSE(write_backup(data_root, "config-backup", "toml", "model = 'x'").ok());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(BackupsTest, ListingClassifiesNamesByPrefixAndExtension) {
  struct Entry {
    fs::path path;
    bool listed;
  };
  std::vector<Entry> entries = {
      {data_root / "settings-before-native-migration.json", true},
      {data_root / "settings.json", false},
      {data_root / "settings-notes.txt", false},
      {data_root / "codex/config-backup-1-aa.toml", true},
      {data_root / "backups/config-backup-2-bb.json", false},
      {data_root / "backups/desktop-migration-3-cc.json", true},
      {data_root / "backups/legacy-recovery-desktop-4", true},
      {data_root / "backups/claude-environment-before-5.json", true},
      {data_root / "backups/settings-import-6-dd.toml", false},
      {data_root / "backups/unrelated.json", false},
      {data_root / "logs/settings-in-subdirectory.json", false},
  };
  std::int64_t ms = 1'700'000'000'000;
  for (const Entry &e : entries) {
    write_file(e.path, "{}");
    // Each entry is one millisecond older than the one before, so newest-first listing returns
    // them in table order.
    set_mtime_ms(e.path, ms--);
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          "settings-before-native-migration.json settings 应用设置",
                          "config-backup-1-aa.toml codex ChatGPT 配置",
                          "desktop-migration-3-cc.json archive Claude Desktop 配置",
                          "legacy-recovery-desktop-4 archive Claude Desktop 配置",
                          "claude-environment-before-5.json archive Claude 配置",
                      }));
}

// Both links lead to real files and carry names that would otherwise qualify, so being a link is
// the only reason to leave them out. One is a linked file, the other a linked directory.
TEST_F(BackupsTest, LinksAreNeverListed) {
  fs::path real = home() / "real-backups";
  write_file(real / "settings-backup-1-aa.json", "{}");
  write_file(data_root / "target.json", "{}");
  fs::create_symlink(data_root / "target.json", data_root / "settings-linked.json");
  fs::create_directory_symlink(real, data_root / "backups");
  EXPECT_TRUE(listed().empty());
}

TEST_F(BackupsTest, MissingDirectoriesGiveAnEmptyHistory) { EXPECT_TRUE(listed().empty()); }

// Each archive after the first has a single defect: 31 digits, 33 digits, a final g, another root,
// broken JSON, a root that is not a string, or no job file. A bad job must skip its archive
// without failing the whole listing, as listed() also expects success.
TEST_F(BackupsTest, ResetArchivesBesideTheDataRootNeedAMatchingJobAndExactlyThirtyTwoHexDigits) {
  reset_archive(kHex32, job_for(data_root));
  reset_archive(std::string(kHex32).substr(1), job_for(data_root));
  reset_archive(std::string(kHex32) + "0", job_for(data_root));
  reset_archive("0123456789abcdef0123456789abcdeg", job_for(data_root));
  reset_archive("ffffffffffffffffffffffffffffffff", job_for(home() / "other-root"));
  reset_archive("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "not json");
  reset_archive("dddddddddddddddddddddddddddddddd", "{\"root\": 7}");
  fs::path no_job = reset_archive("cccccccccccccccccccccccccccccccc", job_for(data_root));
  fs::remove(no_job / "job.json");

  EXPECT_EQ(listed(), (std::vector<std::string>{"tessary-reset-backup-" + std::string(kHex32) + " archive 应用数据"}));
}

TEST_F(BackupsTest, ResetArchiveWithLinkedJobFileIsSkipped) {
  fs::path archive = reset_archive(kHex32, job_for(data_root));
  // The linked job has the right contents, so only the link can cause the refusal.
  write_file(home() / "job.json", job_for(data_root));
  fs::remove(archive / "job.json");
  fs::create_symlink(home() / "job.json", archive / "job.json");
  EXPECT_TRUE(listed().empty());
}

// The table puts b before a, so a correct result cannot come from creation order. A time before
// 1970 is reported as 0 because modified_ms is unsigned; a plain cast of -5000 would wrap to a
// huge value and sort first.
TEST_F(BackupsTest, NewestFirstAndEqualTimesByAscendingPath) {
  std::vector<std::pair<fs::path, std::int64_t>> files = {
      {data_root / "backups/settings-backup-b.json", 2000}, {data_root / "backups/settings-backup-a.json", 2000},
      {data_root / "settings-import-z.json", 2000},         {data_root / "backups/config-backup-old.toml", 1000},
      {data_root / "codex/config-backup-new.toml", 3000},   {data_root / "settings-ancient.json", -5000},
  };
  for (const auto &[path, ms] : files) {
    write_file(path, "{}");
    set_mtime_ms(path, ms);
  }
  Result<std::vector<BackupRecord>> records = list_backups(data_root);
  ASSERT_TRUE(records.ok()) << records.error();
  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (const BackupRecord &r : *records) order.emplace_back(r.path.filename().string(), r.modified_ms);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"config-backup-new.toml", 3000},
                       {"settings-backup-a.json", 2000},
                       {"settings-backup-b.json", 2000},
                       {"settings-import-z.json", 2000},
                       {"config-backup-old.toml", 1000},
                       {"settings-ancient.json", 0},
                   }));
}

TEST_F(BackupsTest, RestoreTargetsByKind) {
  fs::path codex_config = home() / ".codex/config.toml";
  EXPECT_EQ(backup_restore_target(data_root, codex_config, "settings"), data_root / "settings.json");
  EXPECT_EQ(backup_restore_target(data_root, codex_config, "codex"), codex_config);
  // Archives are listed but have no single file to go back to, so they yield no target, just like
  // an unknown kind.
  EXPECT_EQ(backup_restore_target(data_root, codex_config, "archive"), std::nullopt);
  EXPECT_EQ(backup_restore_target(data_root, codex_config, ""), std::nullopt);
}

// Text that is valid JSON but not an object gets one error. An object gets the other unless
// connections is an array and selected is an object, whether at the top level or under providers.
TEST(ParseSettingsBackup, RefusesWhatARestoreCannotBringBack) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"[]", kBackupNotSettings},
      {"\"settings\"", kBackupNotSettings},
      {"{}", kBackupNotRestorable},
      {R"({"connections": {}, "selected": {}})", kBackupNotRestorable},
      {R"({"connections": [], "selected": null})", kBackupNotRestorable},
      {R"({"providers": {"connections": []}})", kBackupNotRestorable},
      {R"({"providers": {"connections": {}, "selected": {}}})", kBackupNotRestorable},
  };
  for (const Case &c : cases) {
    Result<Settings> parsed = parse_settings_backup(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // Truncated JSON and a wrongly typed theme must fail too, but their error text is left open.
  EXPECT_FALSE(parse_settings_backup("{\"connections\": [").ok());
  EXPECT_FALSE(parse_settings_backup(R"({"connections": [], "selected": {}, "theme": null})").ok());
}

TEST(ParseSettingsBackup, OlderLayoutIsLiftedBeforeReading) {
  Result<Settings> empty = parse_settings_backup(R"({"providers": {"connections": [], "selected": {}}})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->connections.empty());

  // Without top-level connections, the providers block supplies both values, so its "a" replaces
  // the stale selection. Fields outside the block, such as theme, survive, and a null selection is
  // tolerated.
  Result<Settings> older = parse_settings_backup(
      R"({"theme": "night", "selected": {"codex": "stale"},
          "providers": {"connections": [{"id": "a", "baseUrl": "http://127.0.0.1:9"}],
                        "selected": {"codex": "a", "claude": null}}})");
  ASSERT_TRUE(older.ok()) << older.error();
  ASSERT_EQ(older->connections.size(), 1u);
  EXPECT_EQ(older->connections[0].id, "a");
  EXPECT_EQ(older->selected["codex"], "a");
  EXPECT_EQ(older->theme, "night");

  // When the top level is already complete it wins, and a leftover providers block is ignored.
  Result<Settings> current = parse_settings_backup(
      R"({"connections": [{"id": "b"}], "selected": {"codex": "b"},
          "providers": {"connections": [{"id": "a"}], "selected": {"codex": "a"}}})");
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->connections[0].id, "b");
  EXPECT_EQ(current->selected["codex"], "b");
}

}  // namespace
}  // namespace tessary::store

// Defined with C linkage under the libc name, so calls that resolve to this binary's symbol land
// here. A negative g_fixed_random means real randomness.
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  const int fixed = tessary::store::g_fixed_random.load();
  if (fixed >= 0) {
    std::memset(buffer, fixed, length);
    // The hook is taken out and cleared before it runs, so a later draw, or one made by the hook
    // itself, cannot start it again. The explicit nullptr is needed because a moved-from
    // std::function has an unspecified state.
    if (auto action = std::move(tessary::store::g_on_random)) {
      tessary::store::g_on_random = nullptr;
      action();
    }
    return static_cast<ssize_t>(length);
  }
  // Goes straight to the kernel, since calling getrandom by name would recurse. syscall keeps the
  // same contract: -1 with errno set on failure.
  return static_cast<ssize_t>(::syscall(SYS_getrandom, buffer, length, flags));
}
