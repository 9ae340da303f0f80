// The state document lists the trace root for its size; that file-system walk must not
// hold the trace store's lock, or every recording waits behind a dashboard poll. The
// test binary's own lstat takes the place of the C library's, and at the walk's visit
// of a marker file another thread tries the store's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dashboard_test_support.hpp"
#include "support/test_home.hpp"

namespace tessary::dashboard {
namespace {

// Named as a session's file is named: the size counts only those.
constexpr const char *kMarker = "session-0123456789abcdef01234567.jsonl";

struct WalkProbe {
  std::atomic<trace::SharedTraceStore *> store{nullptr};
  std::atomic<int> visits{0};
  std::atomic<int> visits_under_lock{0};
};
WalkProbe g_probe;

// Called for every lstat of the process: at the marker, is the store's lock free?
void probe_walk(const char *path) {
  trace::SharedTraceStore *store = g_probe.store.load();
  const std::size_t length = std::strlen(path);
  const std::size_t marker = std::strlen(kMarker);
  if (store == nullptr || length < marker || std::strcmp(path + length - marker, kMarker) != 0) return;
  bool free = false;
  std::thread other([&] {
    free = store->mutex.try_lock();
    if (free) store->mutex.unlock();
  });
  other.join();
  ++g_probe.visits;
  if (!free) ++g_probe.visits_under_lock;
}

class DashboardStateLock : public testing::DashboardServerTest {
 protected:
  void TearDown() override {
    g_probe.store = nullptr;
    DashboardServerTest::TearDown();
  }
};

TEST_F(DashboardStateLock, TraceRootIsMeasuredWithoutTheStoreLock) {
  write_record("rec-1", "2026-01-02T00:00:01Z");
  tessary::testing::write_file(root() / kMarker, std::string(1000, 'x'));
  g_probe.store = handle_.get();
  auto response = page_request("GET", "/api/state");
  g_probe.store = nullptr;
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_GE(json_body(response)["storage"]["totalBytes"].get<std::uint64_t>(), 1000u);
  EXPECT_GE(g_probe.visits.load(), 1);
  EXPECT_EQ(g_probe.visits_under_lock.load(), 0) << "the trace root was listed under the store's lock";
}

}  // namespace
}  // namespace tessary::dashboard

extern "C" int lstat(const char *path, struct stat *buffer) noexcept {
  tessary::dashboard::probe_walk(path);
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buffer, AT_SYMLINK_NOFOLLOW));
}
