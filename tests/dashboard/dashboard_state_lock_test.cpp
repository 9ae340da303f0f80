// The state document lists the trace root for its size; that file-system walk must not
// hold the trace store's lock, or every recording waits behind a dashboard poll. At the
// walk's look at a marker file another thread tries the store's lock.
#include <atomic>
#include <string_view>
#include <thread>

#include "dashboard_test_support.hpp"
#include "support/test_home.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/trace_store.hpp"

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

// Called for every file the walk looks at: at the marker, is the store's lock free?
void probe_walk(std::string_view name) {
  trace::SharedTraceStore *store = g_probe.store.load();
  if (store == nullptr || !name.ends_with(kMarker)) return;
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
  void SetUp() override {
    DashboardServerTest::SetUp();
    trace::set_root_listing_hook_for_tests(probe_walk);
  }
  void TearDown() override {
    trace::set_root_listing_hook_for_tests({});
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
