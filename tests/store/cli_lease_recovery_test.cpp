/*
 * Checks the clean-up of lease directories that a command-line tool left in the temporary folder.
 * Control takes two ways: migrate_credentials works through the paths listed in
 * native-cli-work.json and rewrites that list, while recover_cli_lease_dirs takes a single path
 * and returns the refusal message itself. The fixture ties a lease to its data root by storing the
 * SHA-256 of the root path in the owner file, and points TMPDIR into the test home so that leases
 * are looked for there. TMPDIR belongs to the whole process, so it is saved before each test and
 * put back afterwards.
 */
#include "store/cli_lease_recovery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "store/credential_migration.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

class CliLeaseRecovery : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char *old = std::getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable. An empty optional means the variable was unset, which differs from set
    // but empty.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    temp_ = dir("tmp");
    ::setenv("TMPDIR", temp_.c_str(), 1);
    root_ = dir("data");
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    TempHome::TearDown();
  }
  // A lease directory as the CLI runner leaves it.
  fs::path make_lease(const std::string &hex, bool with_lease = true) {
    const fs::path lease = temp_ / ("tessary-cli-" + hex);
    // The hash covers the root path as text, so the recovery has to be given the same spelling of
    // root_ for the owner to match.
    write_file(lease / ".tessary-cli-owner", base::sha256_hex(root_.string()));
    if (with_lease) write_file(lease / ".tessary-cli-lease", "");
    write_file(lease / "auth.json", "{\"token\":\"t\"}");
    return lease;
  }
  void write_ledger(const nlohmann::json &entries) {
    write_file(root_ / "native-cli-work.json", base::stored_json(entries));
  }
  fs::path temp_, root_;
  std::optional<std::string> old_tmpdir_;
};

const std::string kHexA(32, 'a');
// Upper and lower case digits are mixed because both count as valid in a lease name.
const std::string kHexB = "0123456789ABCDEF0123456789abcdef";

TEST_F(CliLeaseRecovery, UnheldLeaseIsRemovedAndHeldOneRetainedInTheLedger) {
  const fs::path free_lease = make_lease(kHexA);
  const fs::path held_lease = make_lease(kHexB);
  // A running tool holds its lease with an exclusive lock.
  const int holder = ::open((held_lease / ".tessary-cli-lease").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  // This path has a valid name but was never created; its entry is expected to drop out of the
  // ledger rather than stay as unfinished work.
  const fs::path gone = temp_ / ("tessary-cli-" + std::string(32, 'c'));
  write_ledger({free_lease.string(), held_lease.string(), gone.string()});

  // A flock lock belongs to the open file description, so the lock held through holder conflicts
  // with a separate open of the file even within this same process.
  ASSERT_TRUE(migrate_credentials(root_).ok());
  EXPECT_FALSE(fs::exists(free_lease));
  EXPECT_TRUE(fs::exists(held_lease / "auth.json"));
  EXPECT_EQ(nlohmann::json::parse(read_file(root_ / "native-cli-work.json")),
            nlohmann::json::array({held_lease.string()}));

  ::close(holder);
  // Closing the sole descriptor released the lock, so a second pass can now remove the directory
  // and leave an empty array in the ledger.
  ASSERT_TRUE(migrate_credentials(root_).ok());
  EXPECT_FALSE(fs::exists(held_lease));
  EXPECT_EQ(nlohmann::json::parse(read_file(root_ / "native-cli-work.json")), nlohmann::json::array());
}

TEST_F(CliLeaseRecovery, EntriesThatMayNotBeRemovedAreRefusedAndKept) {
  // The name is well formed; what is wrong is that the parent is not the temporary folder.
  const fs::path outside = dir("elsewhere") / ("tessary-cli-" + kHexA);
  write_file(outside / ".tessary-cli-lease", "");
  const fs::path foreign = make_lease(kHexA);
  // Replaces the matching owner hash that make_lease just wrote, so the directory now belongs to
  // another data root.
  write_file(foreign / ".tessary-cli-owner", base::sha256_hex("/some/other/data"));
  // Without a lease file there is no lock to ask whether a tool is still running, so the directory
  // is kept.
  const fs::path no_lease = make_lease(kHexB, false);
  const fs::path a_file = temp_ / ("tessary-cli-" + std::string(32, 'd'));
  write_file(a_file, "x");
  const fs::path linked = temp_ / ("tessary-cli-" + std::string(32, 'e'));
  fs::create_directory_symlink(dir("target"), linked);

  // The first three cases fail on the path alone: wrong parent, a suffix that is not 32 digits,
  // and a folder one level too deep. The other four have an acceptable path and fail on what is
  // found there.
  const std::pair<fs::path, const char *> cases[] = {
      {outside, "临时授权恢复路径无效，未删除任何外部目录"},
      {temp_ / "tessary-cli-short", "临时授权恢复路径无效，未删除任何外部目录"},
      {temp_ / "other" / ("tessary-cli-" + kHexA), "临时授权恢复路径无效，未删除任何外部目录"},
      {foreign, kLeaseRecoveryOwnerConflict},
      {no_lease, kLegacyLeaseWithoutProcess},
      {a_file, kLeaseRecoveryDirUnusual},
      {linked, kLeaseRecoveryDirUnusual},
  };
  for (const auto &[path, error] : cases) {
    auto result = recover_cli_lease_dirs(root_, path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error(), error) << path;
  }
  EXPECT_TRUE(fs::exists(outside / ".tessary-cli-lease"));
  EXPECT_TRUE(fs::exists(foreign / "auth.json"));
  EXPECT_TRUE(fs::exists(no_lease / "auth.json"));

  // At start-up they stay in the ledger and the start goes on.
  write_ledger({outside.string(), foreign.string()});
  ASSERT_TRUE(migrate_credentials(root_).ok());
  // Both refused entries are still listed, so a later start meets them again.
  EXPECT_EQ(nlohmann::json::parse(read_file(root_ / "native-cli-work.json")).size(), 2u);
}

TEST_F(CliLeaseRecovery, DamagedOrOversizedLedgerStopsTheStartAndIsKept) {
  nlohmann::json big = nlohmann::json::array();
  // 65 entries are one above the limit of 64. They all name the same path, so duplicates count
  // towards the limit.
  for (int i = 0; i < 65; ++i) big.push_back((temp_ / ("tessary-cli-" + std::string(32, 'a'))).string());
  const std::pair<std::string, const char *> cases[] = {
      {base::stored_json(big), kLeaseLedgerTooLarge},
      {"{\"a\":1}", kLeaseLedgerCorruptKept},
      {"[1]", kLeaseLedgerCorruptKept},
      {"not json", kLeaseLedgerCorruptKept},
  };
  for (const auto &[text, error] : cases) {
    write_file(root_ / "native-cli-work.json", text);
    auto result = migrate_credentials(root_);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error(), error);
    // The refused ledger must stay byte for byte, as it may be the one record of directories still
    // to be cleaned.
    EXPECT_EQ(read_file(root_ / "native-cli-work.json"), text);
  }
  // A ledger that cannot be read at all is not taken for an empty one.
  fs::remove(root_ / "native-cli-work.json");
  // A directory under the ledger's name makes the read itself fail, which has a different message
  // from unreadable content.
  fs::create_directory(root_ / "native-cli-work.json");
  EXPECT_EQ(migrate_credentials(root_).error(), kLeaseLedgerUnavailable);
  fs::remove(root_ / "native-cli-work.json");
  write_file(dir("elsewhere") / "ledger.json", "[]");
  // The target holds a valid empty list, so it is the link itself that is refused.
  fs::create_symlink(home() / "elsewhere/ledger.json", root_ / "native-cli-work.json");
  EXPECT_EQ(migrate_credentials(root_).error(), kLeaseLedgerUnavailable);
  fs::remove(root_ / "native-cli-work.json");
  // 64 entries are fine.
  big.erase(big.begin());
  write_file(root_ / "native-cli-work.json", base::stored_json(big));
  EXPECT_TRUE(migrate_credentials(root_).ok());
}

TEST_F(CliLeaseRecovery, TemporaryDirectoryIsSlashTmpWhenTmpdirIsUnset) {
  ::unsetenv("TMPDIR");
  // The name comes from the hash of the test home, cut from 64 to the 32 digits a lease name
  // needs, so that runs with different homes do not meet in the shared /tmp.
  const fs::path lease =
      fs::path("/tmp") / ("tessary-cli-" + base::hex_encode(base::sha256_raw(home().string())).substr(0, 32));
  write_file(lease / ".tessary-cli-owner", base::sha256_hex(root_.string()));
  write_file(lease / ".tessary-cli-lease", "");
  auto result = recover_cli_lease_dirs(root_, lease);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_FALSE(fs::exists(lease));
  // A lease under the test's own temporary folder is now outside the system one.
  EXPECT_EQ(recover_cli_lease_dirs(root_, make_lease(kHexA)).error(), "临时授权恢复路径无效，未删除任何外部目录");
}

}  // namespace
}  // namespace tessary::store
