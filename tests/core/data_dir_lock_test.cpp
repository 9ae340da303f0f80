/*
 * Checks how take_data_dir_lock behaves when the lock is held, when a native-auth-lease marker
 * sits beside it, and when the lock file is a symlink. Each test builds its own root in a
 * temporary home, keeps the first lock in a local result and calls again from the same process.
 * Failures are matched against message constants, so the tests pin which refusal wins.
 */
#include "core/data_dir_lock.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/core_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class DataDirLockTest : public testing::TempHome {};

// Short durations, because several attempts here have to run out before they fail.
constexpr DataDirLockTimings kQuick{std::chrono::milliseconds(30), std::chrono::milliseconds(60),
                                    std::chrono::milliseconds(5)};

TEST_F(DataDirLockTest, SecondHolderGetsTheContentionMessage) {
  const fs::path root = dir("root");
  auto first = take_data_dir_lock(root, kQuick);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(read_file(root / "pilot.lock"), std::to_string(::getpid()));
  // `first` is still in scope and held, so this attempt fails; only the explicit unlock() below
  // lets the third one through.
  auto second = take_data_dir_lock(root, kQuick);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kDataDirContention);
  ASSERT_TRUE(first->unlock().ok());
  auto third = take_data_dir_lock(root, kQuick);
  EXPECT_TRUE(third.ok());
  EXPECT_TRUE(fs::exists(root / "pilot.lock"));
}

TEST_F(DataDirLockTest, LeaseMarkerTypesDecideTheWait) {
  const fs::path root = dir("lease-root");
  auto first = take_data_dir_lock(root, kQuick);
  ASSERT_TRUE(first.ok());

  // The lock is still held here, so getting the marker error shows that the marker's type is
  // reported ahead of plain contention.
  fs::create_directory(root / "native-auth-lease");
  auto with_dir = take_data_dir_lock(root, kQuick);
  ASSERT_FALSE(with_dir.ok());
  EXPECT_EQ(with_dir.error(), kAuthLockMarkerNotFile);
  fs::remove(root / "native-auth-lease");

  // The target does not exist. A check that followed the link would find no marker and report
  // contention instead.
  fs::create_symlink("elsewhere", root / "native-auth-lease");
  auto with_link = take_data_dir_lock(root, kQuick);
  ASSERT_FALSE(with_link.ok());
  EXPECT_EQ(with_link.error(), kAuthLockMarkerLinked);
  fs::remove(root / "native-auth-lease");

  // A regular marker means the long wait; it still ends in contention here.
  write_file(root / "native-auth-lease", "");
  auto with_lease = take_data_dir_lock(root, kQuick);
  ASSERT_FALSE(with_lease.ok());
  EXPECT_EQ(with_lease.error(), kDataDirContention);

  // Whoever gets the lock removes the marker a dead helper left.
  ASSERT_TRUE(first->unlock().ok());
  auto next = take_data_dir_lock(root, kQuick);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));
}

TEST_F(DataDirLockTest, LinkedLockFileIsRefused) {
  const fs::path root = dir("linked-root");
  // The target is an ordinary file that nobody holds, so only the link itself can cause the
  // refusal.
  write_file(dir("other") / "lock", "");
  fs::create_symlink(dir("other") / "lock", root / "pilot.lock");
  auto lock = take_data_dir_lock(root, kQuick);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), kDataDirLockLinked);
}

}  // namespace
}  // namespace tessary::core
