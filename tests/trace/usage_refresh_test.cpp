/*
 * Drives the background recomputation of session usage against a store built by the fixture, and
 * checks which sessions it takes and whose figures win. Most tests write a few records, erase
 * `costSnapshotVersion` from an entry so that its usage counts as out of date, then run or
 * schedule the refresh and look at `usage_cache_overlay`. The refresh runs on its own thread and
 * shares the store through `handle_->mutex`, so a test that holds this mutex also holds the
 * refresh back. Each test first waits until no refresh is scheduled, otherwise an earlier pass
 * could mix its results into the ones being checked.
 */
#include "trace/index/usage_refresh.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/state/session_entry.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the tests access to single sessions by their key. The lookups take no lock of their own,
// whereas `write` and `wait_until_idle` lock the store mutex themselves and are therefore called
// before a test takes it.
class UsageRefreshTest : public testing::TraceStoreTest {
 protected:
  void write(const std::string &id, const std::string &key, const std::string &model = "gpt-test") {
    json record = make_record(id, "prompt " + id, "ok");
    record["request"]["model"] = model;
    record["request"]["body"]["model"] = model;
    // Every usage figure known, so that a priced model gets a complete cost.
    record["usage"]["incompleteFields"] = json::array();
    record["usage"]["cacheWriteTokens"] = 0;
    std::lock_guard lock(handle_->mutex);
    Status written = write_record_with_lease(store(), record, key);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  // The index entry of the session written under `key`.
  json entry(const std::string &key) { return store().sessions.at(position_of(key)); }
  // The same, to change in place (written back when the edit ends).
  SessionEntryList::Edit edit_entry(const std::string &key) { return store().sessions.edit(position_of(key)); }
  // Scans the list anew on every call instead of remembering a position, because an insertion
  // moves the entries behind it. An unknown key throws, which fails the test at once rather than
  // handing out a wrong entry.
  std::size_t position_of(const std::string &key) {
    for (std::size_t i = 0; i < store().sessions.size(); ++i) {
      if (store().sessions.fields(i).id() == session_id_for_key(key)) return i;
    }
    throw std::runtime_error("no session for " + key);
  }
  // Waits until no refresh is scheduled; false after a minute.
  bool wait_until_idle() {
    for (int i = 0; i < 60000; ++i) {
      {
        // The lock ends before the sleep below, so the refresh thread can take the mutex between
        // two looks at the flag.
        std::lock_guard lock(handle_->mutex);
        if (!store().refresh_scheduled->load()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // A model of the loaded price table with input, output and cache-read prices.
  std::string priced_model() {
    // Having three numeric prices is not enough: the model id must also be found again through
    // `price_rule_for`, the lookup by model id. With no such rule the result is empty, which the
    // caller has to check.
    for (const auto &rule : store().prices->rules()) {
      bool priced = rule.is_object() && rule.value("input", json()).is_number() &&
                    rule.value("output", json()).is_number() && rule.value("cacheRead", json()).is_number();
      std::string model = priced ? rule.value("modelId", "") : "";
      if (!model.empty() && !price_rule_for(store().prices->rules(), model).is_null()) return model;
    }
    return "";
  }
};

TEST_F(UsageRefreshTest, RecordsMissingFromTheLogAreExcludedAndMarkEverythingIncomplete) {
  ASSERT_TRUE(wait_until_idle());
  std::string model = priced_model();
  ASSERT_FALSE(model.empty());
  for (int i = 0; i < 4; ++i) write("t" + std::to_string(i), "conv-a", model);
  json summary = entry("conv-a");
  // Without this member the summary no longer counts as current, so the recomputation has to read
  // the log. Only the copy is changed; the entry in the store stays as written.
  summary.erase("costSnapshotVersion");
  fs::path log = summary["jsonlPath"].get<std::string>();

  // The log holds four records. A count of 4 agrees with it, while 5 claims one record that the
  // log cannot supply.
  for (std::uint64_t count : {4, 5}) {
    summary["traceCount"] = count;
    auto recomputed = recompute_session_usage(log, summary, store().prices->rules());
    ASSERT_TRUE(recomputed.has_value());
    const json &counters = (*recomputed)["cacheHitUsage"];
    // The missing record still has to be accounted for: with a count of 5, known and excluded
    // requests add up to 5 although only four usage snapshots come out.
    EXPECT_EQ(counters.value("knownRequests", 0) + counters.value("excludedRequests", 0), count);
    EXPECT_EQ((*recomputed)["nativeUsage"].size(), 4u);
    EXPECT_EQ((*recomputed)["costViewBasis"], "legacy-current-reference");
    // Stays true only if every snapshot and every model total is incomplete. With a count of 4 a
    // single complete cost is enough to turn it false; with 5 none may be complete.
    bool all_incomplete = true;
    for (const auto &snapshot : (*recomputed)["nativeUsage"]) all_incomplete &= snapshot["costComplete"] == false;
    for (const auto &totals : (*recomputed)["usageByModel"]) {
      all_incomplete &= totals["capturedCost"]["complete"] == false;
    }
    EXPECT_EQ(all_incomplete, count == 5) << "trace count " << count;
  }
}

TEST_F(UsageRefreshTest, NewPriceRulesRepriceOnlyWhenTheyDiffer) {
  ASSERT_TRUE(wait_until_idle());
  write("t1", "conv-a");
  json rules;
  {
    std::lock_guard lock(handle_->mutex);
    store().deferred_refresh = false;
    // No session has this id, so the marker survives only as long as the overlay is not rebuilt.
    // That makes a rebuild visible without comparing any figures.
    store().usage_cache_overlay["stale-marker"] = json::object();
    rules = store().prices->rules();
  }
  swap_price_table(*handle_, rules);
  {
    std::lock_guard lock(handle_->mutex);
    EXPECT_TRUE(store().usage_cache_overlay.contains("stale-marker")) << "the same rules change nothing";
  }
  // One additional rule makes the table differ from the loaded one, although no record here uses
  // that model.
  rules.push_back({{"match", "exact"}, {"tokens", json::array({"model-x"})}, {"input", 1}});
  swap_price_table(*handle_, rules);
  std::lock_guard lock(handle_->mutex);
  EXPECT_EQ(store().prices->rules(), rules);
  EXPECT_FALSE(store().usage_cache_overlay.contains("stale-marker")) << "other rules rebuild the overlay";
}

TEST_F(UsageRefreshTest, UnparsableLineKeepsTheSessionOutOfTheOverlay) {
  ASSERT_TRUE(wait_until_idle());
  write("t1", "conv-a");
  write("t2", "conv-b");
  std::lock_guard lock(handle_->mutex);
  // Both sessions are made out of date, so `conv-a` serves as the control: its presence in the
  // overlay shows that the rebuild ran and that only the bad line kept `conv-b` out.
  for (const char *key : {"conv-a", "conv-b"}) edit_entry(key)->erase("costSnapshotVersion");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rebuild reads it.
  std::ofstream(entry("conv-b")["jsonlPath"].get<std::string>(), std::ios::app) << "{not json\n";
  store().deferred_refresh = false;
  rebuild_usage_cache(store());
  EXPECT_TRUE(store().usage_cache_overlay.contains(session_id_for_key("conv-a")));
  EXPECT_FALSE(store().usage_cache_overlay.contains(session_id_for_key("conv-b")));
}

TEST_F(UsageRefreshTest, CurrentSummaryIsNotReadAndAMissingCountGivesAPatch) {
  ASSERT_TRUE(wait_until_idle());
  write("t1", "conv-a");
  std::lock_guard lock(handle_->mutex);
  json summary = entry("conv-a");
  ASSERT_TRUE(usage_cache_is_current(summary));
  EXPECT_FALSE(recompute_session_usage("/nonexistent.jsonl", summary, store().prices->rules()).has_value());
  json known = summary["usageByModel"]["gpt-test"]["knownFieldCounts"];
  summary["usageByModel"]["gpt-test"].erase("knownFieldCounts");
  // A figure chosen to be recognisable. If the totals were counted again from the log it would be
  // replaced, so finding it in the patch shows that only the missing counts were filled in.
  summary["usageByModel"]["gpt-test"]["inputTokens"] = 999999;
  auto patch = recompute_session_usage(summary["jsonlPath"].get<std::string>(), summary, store().prices->rules());
  ASSERT_TRUE(patch.has_value());
  EXPECT_FALSE(patch->contains("nativeUsage"));
  EXPECT_EQ((*patch)["usageByModel"]["gpt-test"]["inputTokens"], 999999) << "the summary's own totals stay";
  EXPECT_EQ((*patch)["usageByModel"]["gpt-test"]["knownFieldCounts"], known);
}

// Every start refreshes the usage of the whole history in the background: the sessions
// whose usage is current already are neither copied nor parsed for it, only those it has
// work for.
TEST_F(UsageRefreshTest, StartRefreshTakesOnlySessionsWhoseUsageIsNotCurrent) {
  ASSERT_TRUE(wait_until_idle());
  for (const char *key : {"conv-a", "conv-b", "conv-c"}) write(std::string("t-") + key, key);
  {
    std::lock_guard lock(handle_->mutex);
    // Only this entry is made out of date; the other two are the ones the refresh must leave
    // alone.
    edit_entry("conv-b")->erase("costSnapshotVersion");
    // The change has to reach the disk, because the index is loaded a second time from the same
    // root. The write lease is given up before that load as well.
    ASSERT_TRUE(commit().ok());
    release_trace_write_lease(store());
  }
  auto loaded = load_trace_index(root(), 1ull << 40, true, home());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(wait_for_usage_refresh(**loaded, std::chrono::minutes(1)));
  // The loaded index has its own mutex; the one in `handle_` guards the fixture's store only.
  std::lock_guard lock((*loaded)->mutex);
  const TraceStore &fresh = (*loaded)->store;
  EXPECT_EQ(fresh.sessions.parses(), 1u) << "entries whose usage is current were copied for the refresh";
  EXPECT_TRUE(fresh.usage_cache_overlay.contains(session_id_for_key("conv-b")));
  EXPECT_FALSE(fresh.usage_cache_overlay.contains(session_id_for_key("conv-a")));
  EXPECT_FALSE(fresh.usage_cache_overlay.contains(session_id_for_key("conv-c")));
}

// A session whose log is a named pipe holds the background pass in the middle of its
// reading until the test writes to the pipe.
TEST_F(UsageRefreshTest, WriteDuringABackgroundPassKeepsTheWritersValues) {
  ASSERT_TRUE(wait_until_idle());
  write("t1", "conv-a");
  write("t2", "conv-b");
  // A session whose log is a pipe: the pass refuses it without waiting.
  fs::path pipe = root() / "pipe.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Subscribed before anything is scheduled, so that the reset events of both passes arrive in
  // this channel.
  auto channel = store().live_events->subscribe();
  std::uint64_t revision = 0;
  json written_entry;
  // The first pass is held once it has taken its work, outside the lock.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first pass is to be held. `exchange` returns true once, and every later pass goes
  // straight through the hook.
  std::atomic<bool> first{true};
  set_usage_refresh_pause([&, released] {
    if (!first.exchange(false)) return;
    entered.set_value();
    // The wait is bounded, so a test that fails before releasing the pass does not block the
    // refresh thread for good.
    released.wait_for(std::chrono::minutes(1));
  });
  // The hook refers to local variables of this test. This guard is declared after them and so
  // destroyed before them, which removes the hook while they still exist, even when an assertion
  // returns early.
  struct Unpause {
    ~Unpause() { set_usage_refresh_pause(nullptr); }
  } unpause;
  {
    std::lock_guard lock(handle_->mutex);
    // Copied before `costSnapshotVersion` is erased below, so this is the current entry that gets
    // put back while the pass is held.
    written_entry = entry("conv-a");
    json held = entry("conv-b");
    held["id"] = "held";
    held["jsonlPath"] = pipe.string();
    held["captureClassificationVersion"] = 1;
    held.erase("costSnapshotVersion");
    store().sessions.insert(0, held);
    for (const char *key : {"conv-a", "conv-b"}) edit_entry(key)->erase("costSnapshotVersion");
    revision = store().history_revision;
    schedule_usage_refresh(store(), std::nullopt);
  }
  // From here on the pass has taken its work, so the change below falls between its reading and
  // its storing of results.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  {
    // What the trace writer leaves: the session's fresh, current entry, scheduled again.
    std::lock_guard lock(handle_->mutex);
    *edit_entry("conv-a") = written_entry;
    schedule_usage_refresh(store(), session_id_for_key("conv-a"));
  }
  release.set_value();
  ASSERT_TRUE(wait_until_idle());

  std::lock_guard lock(handle_->mutex);
  EXPECT_FALSE(store().usage_cache_overlay.contains(session_id_for_key("conv-a")))
      << "the pass's figures for the rewritten session were dropped";
  EXPECT_TRUE(store().usage_cache_overlay.contains(session_id_for_key("conv-b")));
  EXPECT_FALSE(store().usage_cache_overlay.contains("held"));
  EXPECT_EQ(entry("conv-a"), written_entry);
  EXPECT_EQ(store().history_revision, revision + 2) << "one pass, then one for the rewritten session";
  int resets = 0;
  for (auto got = channel.try_receive(); got.value; got = channel.try_receive()) {
    // The comparison adds 1 for a reset event and 0 for any other. The loop ends when the channel
    // has nothing more to give.
    resets += *got.value == "event: reset\ndata: {}\n\n";
  }
  EXPECT_EQ(resets, 2);
}

TEST_F(UsageRefreshTest, DeletionWhileARefreshIsScheduledKeepsTheRecomputedUsage) {
  ASSERT_TRUE(wait_until_idle());
  write("t1", "conv-a");
  std::lock_guard lock(handle_->mutex);
  edit_entry("conv-a")->erase("costSnapshotVersion");
  ASSERT_TRUE(save_trace_index(store()).ok());
  // The refresh thread waits for the lock this test holds.
  schedule_usage_refresh(store(), std::nullopt);
  auto deleted = delete_session_details(store(), session_id_for_key("conv-a"), false);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // The mutex is still held, so the scheduled refresh cannot have supplied these figures. They
  // must be there although the entry was saved without current usage.
  const json kept = testing::listed_usage_summaries(store());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["costViewBasis"], "legacy-current-reference");
  EXPECT_EQ(kept[0]["nativeUsage"].size(), 1u);
}

TEST_F(UsageRefreshTest, ReplacedStoreEndsItsRefreshThread) {
  ASSERT_TRUE(wait_until_idle());
  // A weak pointer watches the store without keeping it alive; it expires once the fixture and the
  // refresh thread have both let go.
  std::weak_ptr<SharedTraceStore> old = handle_;
  {
    // The lock must end before `handle_` is reset, since the mutex belongs to the object that may
    // be destroyed then.
    std::lock_guard lock(handle_->mutex);
    schedule_usage_refresh(store(), std::nullopt);
  }
  handle_.reset();
  for (int i = 0; i < 60000 && !old.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace tessary::trace
