/*
 * Takes a lease on a fresh authorization directory and follows it through its life: it is created
 * private to the user, locked, listed in native-cli-work.json, and removed with its ledger entry
 * when the lease object is destroyed. A ledger that cannot be understood makes the lease fail
 * instead of being replaced. TMPDIR is redirected into the test home for each test and restored
 * afterwards.
 */
#include "store/cli_leases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "store/store_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::store {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

class CliLeases : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const char *old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir("tmp").c_str(), 1);
    root_ = dir("data");
  }
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    TempHome::TearDown();
  }
  nlohmann::json ledger() { return nlohmann::json::parse(read_file(root_ / "native-cli-work.json")); }

  fs::path root_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(CliLeases, LeaseIsHeldListedAndGoneAfterRelease) {
  // Declared outside the block because the path is still needed after the lease has been destroyed
  // at its closing brace.
  fs::path directory;
  {
    auto lease = lease_cli_auth_dir(root_);
    ASSERT_TRUE(lease.ok()) << lease.error();
    directory = lease->directory();
    // The lease reports a path with links resolved, so the expected parent has to be made
    // canonical too.
    EXPECT_EQ(directory.parent_path(), fs::canonical(dir("tmp")));
    EXPECT_TRUE(directory.filename().string().starts_with("tessary-cli-"));
    // The prefix "tessary-cli-" has 12 characters and 32 follow it, the form that the recovery of
    // left-over leases accepts.
    EXPECT_EQ(directory.filename().string().size(), 12u + 32u);
    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(directory / ".tessary-cli-owner"), base::sha256_hex(root_.string()));
    EXPECT_EQ(ledger(), nlohmann::json::array({directory.string()}));
    // Nobody else can take the lock while the lease lives.
    int other = ::open((directory / ".tessary-cli-lease").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // This open has its own file description, so the lock attempt conflicts although it comes from
    // the same process; LOCK_NB makes it fail at once instead of waiting.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_EQ(ledger(), nlohmann::json::array());
}

TEST_F(CliLeases, DamagedLedgerIsNotOverwrittenAndTheDirectoryGoes) {
  // This is valid JSON but an object, so the shape of the ledger is checked and not just its
  // syntax.
  write_file(root_ / "native-cli-work.json", "{\"not\": \"a list\"}");
  auto lease = lease_cli_auth_dir(root_);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error(), kLeaseLedgerCorruptNotWritten);
  EXPECT_EQ(read_file(root_ / "native-cli-work.json"), "{\"not\": \"a list\"}");
  // No directory may stay behind, since the ledger could not record it for a later clean-up.
  EXPECT_TRUE(fs::is_empty(dir("tmp")));
}

}  // namespace
}  // namespace tessary::store
