/*
 * Gives tests a trace store on a temporary root, with the store's background work ended so that a
 * test decides when things reach the disk. Setting up opens the store and takes its write lease; a
 * test then writes records, commits, and compares the index held in memory with the one a second
 * load reads back. The record writer still runs, so a test can wait for it to finish or hold it
 * inside a job.
 */
#include "trace_store_fixture.hpp"

#include <chrono>
#include <cstdio>

#include "trace/index/trace_commit.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"

namespace tessary::trace::testing {

// Queues a job whose build reports that it has started and then blocks until open() or one minute
// has passed, so jobs queued behind it pile up. The job keeps its own copy of the gate and never
// touches this object.
HeldWriter::HeldWriter(RecordWriter &writer) {
  RecordJob first;
  first.build = [gate = gate_] {
    std::unique_lock lock(gate->mutex);
    gate->building = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->open; });
    // No records come out, so holding the writer adds nothing to the store.
    return std::vector<ReadyRecord>();
  };
  if (!writer.enqueue(std::move(first))) return;
  std::unique_lock lock(gate_->mutex);
  // Returning from the constructor with holding_ true means the writer is already inside the
  // build; it turns false if a minute passes first. The predicate also covers a build that started
  // before this wait.
  holding_ = gate_->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate_->building; });
}

void HeldWriter::open() {
  std::lock_guard lock(gate_->mutex);
  gate_->open = true;
  gate_->changed.notify_all();
}

using nlohmann::json;

// The shell sees the command inside double quotes, so it must hold none itself, and a dollar sign
// or backtick would be expanded. Error text comes back mixed with the output; an empty string also
// results when the shell cannot be started.
std::string sqlite_shell(const std::filesystem::path &db, const std::string &command) {
  std::string cmd = "sqlite3 '" + db.string() + "' \"" + command + "\" 2>&1";
  std::string out;
  if (FILE *pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

void TraceStoreTest::SetUp() {
  TempHome::SetUp();
  root_ = dir("traces");
  std::filesystem::create_directories(root_);
  open_store();
}

// The store goes first, while the directories it works in still stand.
void TraceStoreTest::TearDown() {
  handle_.reset();
  TempHome::TearDown();
}

// Can be called again in mid-test to reopen the same root with another budget: the old handle is
// dropped before the load.
void TraceStoreTest::open_store(std::uint64_t budget, bool auto_cleanup) {
  handle_.reset();
  auto loaded = load_trace_index(root_, budget, auto_cleanup, home());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  handle_ = *loaded;
  // Tests use the store without its lock: they start once the load-time usage refresh
  // is over, commit the writer's batches themselves, and deleted sessions' files are
  // removed by the deletion.
  ASSERT_TRUE(wait_for_usage_refresh(*handle_, std::chrono::minutes(1)));
  handle_->group_commit.stop();
  handle_->store.set_aside_removals.stop_background();
  Status leased = take_store_write_lease(handle_->store);
  ASSERT_TRUE(leased.ok()) << leased.error();
}

json listed_usage_summaries(const TraceStore &store) {
  json list = json::array();
  EXPECT_TRUE(store.usage_summaries.for_each(0, [&](const json &summary) {
    list.push_back(summary);
    return true;
  }));
  return list;
}

// Takes no write lease and reads only what is on disk, so changes not yet committed are missing.
// Sessions and usage summaries are held outside the index JSON and are put back in here.
json TraceStoreTest::stored_index() {
  auto other = load_trace_index(root_, 1ull << 40, false, home());
  EXPECT_TRUE(other.ok()) << other.error();
  if (!other.ok()) return nullptr;
  std::lock_guard lock((*other)->mutex);
  EXPECT_FALSE((*other)->store.blocking_error);
  json index = (*other)->store.index;
  index["sessions"] = (*other)->store.sessions.to_json();
  if ((*other)->store.usage_summaries.listed()) {
    index["usageOnly"]["summaries"] = listed_usage_summaries((*other)->store);
  }
  return index;
}

// Unlike stored_index(), this shows uncommitted changes and does not fill in the usage summaries.
json TraceStoreTest::index_in_memory() {
  json index = store().index;
  index["sessions"] = store().sessions.to_json();
  return index;
}

Status TraceStoreTest::commit() { return commit_trace_writes(handle_->store); }

void TraceStoreTest::flush_records() {
  ASSERT_TRUE(flush_trace_records(*handle_, std::chrono::minutes(1))) << "the trace writer did not finish";
}

json TraceStoreTest::make_record(const std::string &id, const std::string &prompt, const std::string &answer,
                                 const std::string &source) {
  json message = {{"role", "user"}, {"content", json::array({{{"type", "input_text"}, {"text", prompt}}})}};
  json output = {{"role", "assistant"},
                 {"type", "message"},
                 {"content", json::array({{{"type", "output_text"}, {"text", answer}}})}};
  // The counts must agree with the record's own usage below: 1200 input less 200 cached leaves
  // 1000 uncached, and 1200 plus 80 output makes 1280.
  json body = {{"id", "resp_1"},
               {"object", "response"},
               {"status", "completed"},
               {"output", json::array({output})},
               {"usage",
                {{"input_tokens", 1200},
                 {"output_tokens", 80},
                 {"total_tokens", 1280},
                 {"input_tokens_details", {{"cached_tokens", 200}}}}}};
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"completedAt", "2026-01-01T00:00:01.000Z"},
          {"durationMs", 1000},
          {"source", source},
          {"clientConversationKey", "conv-1"},
          {"protocol", "openai-responses"},
          {"captureMode", "reverse-proxy"},
          {"provider", {{"id", "p1"}, {"name", "store::Provider"}, {"connectionId", "p1"}}},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"apiType", "responses"},
            {"headers", {{"content-type", "application/json"}}},
            {"body", {{"model", "gpt-test"}, {"input", json::array({message})}}}}},
          {"upstream", {{"baseUrl", "http://127.0.0.1:1"}, {"statusCode", 200}, {"body", body}}},
          {"usage",
           {{"totalTokens", 1280},
            {"inputUncachedTokens", 1000},
            {"outputTokens", 80},
            {"inputTotalTokens", 1200},
            {"cacheReadTokens", 200},
            {"inputIncludesCache", true},
            {"incompleteFields", json::array({"cacheWrite"})}}},
          {"response", {{"statusCode", 200}, {"body", body}, {"forwardedToClient", true}}},
          {"sse", {{"events", json::array()}, {"timingBasis", "relative-upstream-chunk-receipt"}}}};
}

}  // namespace tessary::trace::testing
