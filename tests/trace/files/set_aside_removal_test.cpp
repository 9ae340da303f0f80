#include "trace/files/set_aside_removal.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using tessary::testing::write_file;

class SetAsideRemovalTest : public tessary::testing::TempHome {
 protected:
  // A set-aside file of `size` bytes named `name` in the test's root.
  SetAsideFile file(const std::string &name, std::size_t size) {
    const fs::path path = dir("traces") / name;
    write_file(path, std::string(size, 'x'));
    return {path, size};
  }
};

const std::string kFirst = "session-" + std::string(24, 'a');
const std::string kSecond = "session-" + std::string(24, 'b');

// A session written again, or set aside again, takes its own files out of the queue
// and leaves every other session's waiting.
TEST_F(SetAsideRemovalTest, FinishingASessionRemovesItsQueuedFilesAndNoOther) {
  SetAsideRemovals removals;
  const std::vector<SetAsideFile> first = {file(kFirst + ".jsonl.deleted", 100),
                                           file(kFirst + ".content.sqlite.deleted", 30)};
  const SetAsideFile second = file(kSecond + ".jsonl.deleted", 7);
  removals.add({first[0], second, first[1]});
  EXPECT_EQ(removals.pending_bytes(), 137u);
  EXPECT_TRUE(removals.holds(kFirst + ".jsonl.deleted"));
  EXPECT_FALSE(removals.holds(kFirst + ".jsonl"));

  // Another session's name, and no name at all, take nothing.
  for (const std::string &stem : {"session-" + std::string(24, 'c'), std::string("session-")}) {
    SCOPED_TRACE(stem);
    const SetAsideRemovals::Outcome none = removals.finish_session(stem);
    EXPECT_TRUE(none.failure.ok());
    EXPECT_EQ(removals.pending_bytes(), 137u);
  }

  const SetAsideRemovals::Outcome finished = removals.finish_session(kFirst);
  EXPECT_TRUE(finished.failure.ok()) << finished.failure.error();
  EXPECT_EQ(finished.kept_bytes, 0u);
  for (const auto &gone : first) {
    EXPECT_FALSE(fs::exists(gone.path)) << gone.path;
    EXPECT_FALSE(removals.holds(gone.path.filename().string()));
  }
  EXPECT_TRUE(fs::exists(second.path));
  EXPECT_TRUE(removals.holds(second.path.filename().string()));
  EXPECT_EQ(removals.pending_bytes(), 7u);
  EXPECT_FALSE(removals.empty());

  const SetAsideRemovals::Outcome rest = removals.remove_queued();
  EXPECT_TRUE(rest.failure.ok());
  EXPECT_FALSE(fs::exists(second.path));
  EXPECT_TRUE(removals.empty());
  EXPECT_EQ(removals.pending_bytes(), 0u);
}

// What cannot be removed stays where it is, leaves the queue and is counted as kept;
// the files after it are still removed, and one already gone is no failure.
TEST_F(SetAsideRemovalTest, AFileThatCannotBeRemovedIsKeptAndTheRestStillGo) {
  SetAsideRemovals removals;
  const fs::path stuck = dir("traces") / (kFirst + ".jsonl.deleted");
  fs::create_directories(stuck / "inside");
  const SetAsideFile after = file(kSecond + ".jsonl.deleted", 5);
  const SetAsideFile gone = {dir("traces") / (kSecond + ".content.sqlite.deleted"), 9};
  std::mutex mutex;
  std::set<fs::path> seen;
  removals.set_before_removal([&](const fs::path &path) {
    std::lock_guard lock(mutex);
    seen.insert(path);
  });
  removals.add({{stuck, 40}, after, gone});
  const SetAsideRemovals::Outcome outcome = removals.remove_queued();
  EXPECT_FALSE(outcome.failure.ok());
  EXPECT_EQ(outcome.kept_bytes, 40u);
  EXPECT_TRUE(fs::is_directory(stuck));
  EXPECT_FALSE(fs::exists(after.path));
  EXPECT_TRUE(removals.empty());
  EXPECT_EQ(removals.pending_bytes(), 0u);
  EXPECT_EQ(seen, (std::set<fs::path>{stuck, after.path, gone.path}));
}

// Removing a file can wait on the disk for each file: many files are removed several at
// once, every one of them.
TEST_F(SetAsideRemovalTest, ManyFilesAreRemovedSeveralAtOnce) {
  SetAsideRemovals removals;
  std::vector<SetAsideFile> files;
  for (int i = 0; i < 100; ++i) files.push_back(file(kFirst + ".part" + std::to_string(i) + ".deleted", 10));
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most_inside = 0;
  removals.set_before_removal([&](const fs::path &) {
    std::unique_lock lock(mutex);
    most_inside = std::max(most_inside, ++inside);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return most_inside >= 2; });
    --inside;
  });
  removals.add(files);
  const SetAsideRemovals::Outcome outcome = removals.remove_queued();
  EXPECT_TRUE(outcome.failure.ok());
  EXPECT_GE(most_inside, 2) << "one file at a time";
  for (const auto &gone : files) EXPECT_FALSE(fs::exists(gone.path)) << gone.path;
  EXPECT_TRUE(removals.empty());
}

// An unlink can wait long on a disk that discards what it frees: while one file's removal
// is held up, the other threads go on removing the rest of the queue, however long it is.
TEST_F(SetAsideRemovalTest, AFileSlowToRemoveHoldsUpNoOtherRemoval) {
  SetAsideRemovals removals;
  std::vector<SetAsideFile> files;
  for (int i = 0; i < 300; ++i) files.push_back(file(kFirst + ".part" + std::to_string(i) + ".deleted", 10));
  const fs::path slow = files.front().path;
  std::mutex mutex;
  std::condition_variable changed;
  bool slow_held = false;
  bool slow_open = false;
  std::size_t others = 0;
  removals.set_before_removal([&](const fs::path &path) {
    std::unique_lock lock(mutex);
    if (path == slow) {
      slow_held = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::minutes(2), [&] { return slow_open; });
      return;
    }
    // The others count once the slow one is held: each is removed before the next one
    // is taken by its thread.
    if (slow_held) ++others;
    changed.notify_all();
  });
  removals.add(files);
  SetAsideRemovals::Outcome outcome;
  std::thread remover([&] { outcome = removals.remove_queued(); });
  bool rest_removed = false;
  std::size_t went = 0;
  {
    std::unique_lock lock(mutex);
    // Every other file taken while the slow one is held up (the last one's removal may
    // still be under way).
    rest_removed = changed.wait_for(lock, std::chrono::minutes(1), [&] { return slow_held && others >= 250; });
    went = others;
    slow_open = true;
    changed.notify_all();
  }
  remover.join();
  EXPECT_TRUE(rest_removed) << "the other removals waited for the slow one (" << went << " went meanwhile)";
  EXPECT_TRUE(outcome.failure.ok());
  for (const auto &gone : files) EXPECT_FALSE(fs::exists(gone.path)) << gone.path;
  EXPECT_TRUE(removals.empty());
}

// Removing down to a bound stops once the files left queued hold no more than it.
TEST_F(SetAsideRemovalTest, RemovingDownToABoundLeavesTheRestQueued) {
  SetAsideRemovals removals;
  std::vector<SetAsideFile> files;
  for (int i = 0; i < 50; ++i) files.push_back(file(kFirst + ".part" + std::to_string(i) + ".deleted", 10));
  removals.add(files);
  const SetAsideRemovals::Outcome outcome = removals.remove_queued(200);
  EXPECT_TRUE(outcome.failure.ok());
  EXPECT_LE(removals.pending_bytes(), 200u);
  EXPECT_GE(removals.pending_bytes(), 200u - 10u * 8u) << "far more was removed than the bound asked";
  std::size_t left = 0;
  for (const auto &file : files) {
    const bool queued = removals.holds(file.path.filename().string());
    EXPECT_EQ(fs::exists(file.path), queued) << file.path;
    left += queued ? 1 : 0;
  }
  EXPECT_EQ(left * 10, removals.pending_bytes());
  EXPECT_TRUE(removals.remove_queued().failure.ok());
  EXPECT_TRUE(removals.empty());
}

// At the budget a removal of a few files comes with nearly every commit: the threads
// that remove them beside the caller are kept from one removal to the next.
TEST_F(SetAsideRemovalTest, TheThreadsRemovingFilesAreKeptFromOneRemovalToTheNext) {
  SetAsideRemovals removals;
  std::mutex mutex;
  std::condition_variable changed;
  // The threads (by their ids in the system, never reused soon) of the removal under way.
  std::set<pid_t> threads;
  constexpr std::size_t kAtOnce = 8;
  removals.set_before_removal([&](const fs::path &) {
    std::unique_lock lock(mutex);
    threads.insert(::gettid());
    changed.notify_all();
    // Each thread holds its first file until all of them have one.
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return threads.size() >= kAtOnce; });
  });
  std::vector<std::set<pid_t>> seen;
  for (int round = 0; round < 2; ++round) {
    std::vector<SetAsideFile> files;
    for (int i = 0; i < 40; ++i)
      files.push_back(file(kFirst + ".r" + std::to_string(round) + "-" + std::to_string(i) + ".deleted", 1));
    {
      std::lock_guard lock(mutex);
      threads.clear();
    }
    const SetAsideRemovals::Outcome outcome = removals.remove_now(files);
    EXPECT_TRUE(outcome.failure.ok());
    for (const auto &gone : files) EXPECT_FALSE(fs::exists(gone.path)) << gone.path;
    std::lock_guard lock(mutex);
    seen.push_back(threads);
  }
  ASSERT_EQ(seen[0].size(), kAtOnce);
  EXPECT_EQ(seen[1], seen[0]) << "threads started anew for the second removal";
}

// Background removal: queued files go on a thread of the queue's own once woken, and a
// wait for the queue to come within its most ends when that removal brought it there.
// Without it allowed, or once stopped, nothing is removed in the background.
TEST_F(SetAsideRemovalTest, TheBackgroundRemovalBringsTheQueueWithinItsMost) {
  SetAsideRemovals removals;
  std::vector<SetAsideFile> files;
  for (int i = 0; i < 20; ++i) files.push_back(file(kFirst + ".part" + std::to_string(i) + ".deleted", 10));
  removals.add(files);
  EXPECT_FALSE(removals.remove_in_background()) << "removed in the background without being allowed";

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool removing = false;
  removals.set_before_removal([&](const fs::path &) {
    std::unique_lock lock(mutex);
    removing = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return open; });
  });
  removals.allow_background();
  removals.set_most_pending(50);
  ASSERT_TRUE(removals.remove_in_background());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return removing; }))
        << "no removal started in the background";
  }
  // Every removal held: the queue stays past its most.
  EXPECT_FALSE(removals.wait_within_most(std::chrono::milliseconds(20)));
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  EXPECT_TRUE(removals.wait_within_most(std::chrono::minutes(1)));
  EXPECT_LE(removals.pending_bytes(), 50u);
  // The rest, and what comes later, go too.
  const SetAsideFile later = file(kSecond + ".jsonl.deleted", 10);
  removals.add({later});
  ASSERT_TRUE(removals.remove_in_background());
  removals.set_most_pending(0);
  EXPECT_TRUE(removals.wait_within_most(std::chrono::minutes(1)));
  for (const auto &gone : files) EXPECT_FALSE(fs::exists(gone.path)) << gone.path;
  EXPECT_FALSE(fs::exists(later.path));
  EXPECT_TRUE(removals.take_background_outcome().failure.ok());

  removals.stop_background();
  const SetAsideFile after_stop = file(kSecond + ".content.sqlite.deleted", 10);
  removals.add({after_stop});
  EXPECT_FALSE(removals.remove_in_background());
  EXPECT_TRUE(fs::exists(after_stop.path));
  EXPECT_TRUE(removals.remove_queued().failure.ok());
  EXPECT_TRUE(removals.empty());
}

// What the background removal could not remove is told to whoever asks next, once.
TEST_F(SetAsideRemovalTest, WhatTheBackgroundRemovalKeptIsToldOnce) {
  SetAsideRemovals removals;
  const fs::path stuck = dir("traces") / (kFirst + ".jsonl.deleted");
  fs::create_directories(stuck / "inside");
  removals.allow_background();
  removals.set_most_pending(0);
  removals.add({{stuck, 40}});
  ASSERT_TRUE(removals.remove_in_background());
  ASSERT_TRUE(removals.wait_within_most(std::chrono::minutes(1)));
  // The pass that removed it may still be adding up its outcome: stopping waits for it.
  removals.stop_background();
  const SetAsideRemovals::Outcome kept = removals.take_background_outcome();
  EXPECT_FALSE(kept.failure.ok());
  EXPECT_EQ(kept.kept_bytes, 40u);
  EXPECT_TRUE(fs::is_directory(stuck));
  const SetAsideRemovals::Outcome again = removals.take_background_outcome();
  EXPECT_TRUE(again.failure.ok());
  EXPECT_EQ(again.kept_bytes, 0u);
}

}  // namespace
}  // namespace tessary::trace
