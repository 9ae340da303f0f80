// The continuation writer makes many documents durable together: a directory is synced
// once for the documents of a group in it rather than once per document, and a record
// is still durable before the session document that names it. The test binary's fsync
// takes the place of the C library's: it notes which file each call was for and can
// hold the writer thread at its first sync while the test queues more publications.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_layout.hpp"
#include "dialects/continuation_writer.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct SyncLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool recording = false;
  bool holding = false;  // the next sync waits until released
  bool held = false;     // a sync is waiting
  std::vector<fs::path> files;
};
SyncLog g_syncs;

void note_sync(int fd) {
  std::unique_lock lock(g_syncs.mutex);
  if (!g_syncs.recording) return;
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec) g_syncs.files.push_back(std::move(target));
  if (!g_syncs.holding) return;
  g_syncs.held = true;
  g_syncs.changed.notify_all();
  g_syncs.changed.wait_for(lock, std::chrono::seconds(20), [] { return !g_syncs.holding; });
}

ContinuationConnection group_connection() {
  ContinuationConnection c;
  c.id = "conn-a";
  c.base_url = "https://api.example-a.test/v1";
  c.adapter = "responses";
  c.bearer_token = "sk-secret-a";
  return c;
}

json answer(const std::string &id) {
  return json{{"id", id},
              {"object", "response"},
              {"status", "completed"},
              {"output", json::array({{{"type", "message"}, {"role", "assistant"}, {"content", "text of " + id}}})}};
}

class ContinuationGroupTest : public tessary::testing::TempHome {
 protected:
  fs::path root() const { return home() / "data"; }
  fs::path dir() const { return conversation_dir(root(), group_connection(), "s"); }
  fs::path record_path(const std::string &id) const { return dir() / (base::sha256_hex(id) + ".json"); }
  void publish(const json &request, const std::string &id) {
    auto result = publish_continuation(root(), group_connection(), "s", request, answer(id), "m");
    ASSERT_TRUE(result.ok()) << result.error();
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_syncs.mutex);
      g_syncs.recording = g_syncs.holding = g_syncs.held = false;
      g_syncs.files.clear();
    }
    g_syncs.changed.notify_all();
    tessary::testing::TempHome::TearDown();
  }
};

TEST_F(ContinuationGroupTest, DirectoryIsSyncedOncePerGroupRatherThanPerDocument) {
  constexpr int kChained = 10;
  {
    ContinuationWriting writing;
    {
      std::lock_guard lock(g_syncs.mutex);
      g_syncs.recording = g_syncs.holding = true;
    }
    publish(json{{"model", "m"}, {"input", "0"}}, "r0");
    {
      // The writer is held on its first document while the chain queues behind it.
      std::unique_lock lock(g_syncs.mutex);
      ASSERT_TRUE(g_syncs.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_syncs.held; }));
    }
    for (int i = 1; i <= kChained; ++i)
      publish(json{{"model", "m"}, {"previous_response_id", "r" + std::to_string(i - 1)}, {"input", std::to_string(i)}},
              "r" + std::to_string(i));
    {
      std::lock_guard lock(g_syncs.mutex);
      g_syncs.holding = false;
    }
    g_syncs.changed.notify_all();
  }
  std::vector<fs::path> files;
  {
    std::lock_guard lock(g_syncs.mutex);
    g_syncs.recording = false;
    files = g_syncs.files;
  }
  const fs::path directory = fs::canonical(dir());
  const auto directory_syncs = std::count(files.begin(), files.end(), directory);
  // One sync per document would be 2 * 11 (each record and each session document); a
  // group syncs the directory once for its records and once for its session document.
  EXPECT_GE(directory_syncs, 2);
  EXPECT_LE(directory_syncs, 4);
  for (int i = 0; i <= kChained; ++i) EXPECT_TRUE(fs::exists(record_path("r" + std::to_string(i)))) << i;
  const json owners = json::parse(tessary::testing::read_file(dir() / "owners.json"));
  EXPECT_EQ(owners["latestResponse"], base::sha256_hex("r" + std::to_string(kChained)));
}

}  // namespace
}  // namespace tessary::dialects

extern "C" int fsync(int fd) {
  tessary::dialects::note_sync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
