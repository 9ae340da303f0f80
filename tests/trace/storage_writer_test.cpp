#include "trace/writer/storage_writer.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "trace/files/line_buffers.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_deletion.hpp"
#include "trace/index/trace_index_lookup.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_summary_cache.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;
using testing::sqlite_shell;

std::vector<json> log_lines(const fs::path &log) {
  std::vector<json> out;
  std::string text = read_file(log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    out.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Starts the dashboard's cached list of a session from its log, as the dashboard does
// when it opens the session: a summary per line, framed by its place in the log, for the
// log as it stands and the store's prices. The writer then keeps the list in step.
void list_session_from_log(TraceStore &store, const fs::path &log) {
  SessionSummaryCacheEntry entry;
  const std::string text = read_file(log);
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t end = text.find('\n', offset);
    ASSERT_NE(end, std::string::npos);
    const json line = json::parse(text.substr(offset, end - offset));
    entry.summaries.push_back(
        {{"length", end + 1 - offset}, {"offset", offset}, {"summary", trace_record_summary(line)}});
    entry.total_size += base::json_held_bytes(entry.summaries.back());
    offset = end + 1;
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  entry.file = log_file_identity(st);
  entry.price_fingerprint = store.prices->fingerprint();
  std::lock_guard lock(store.summary_cache->mutex);
  cache_session_summaries(*store.summary_cache, log, std::move(entry));
}

class StorageWriterTest : public testing::TraceStoreTest {
 protected:
  Status write(const json &record, const std::string &key = "conv-1") {
    return write_record_with_lease(store(), record, key);
  }
  fs::path log_for(const std::string &key = "conv-1") { return root() / (session_id_for_key(key) + ".jsonl"); }
};

TEST_F(StorageWriterTest, CaptureGoesInAndComesOut) {
  auto events = store().live_events->subscribe();
  json record = make_record("trace-1-1", "hello there", "hi");
  record["request"]["body"]["instructions"] = std::string(20000, 'i');
  record["request"]["body"]["metadata"] = {{"inline", std::string(1021, 'a')}, {"moved", std::string(1022, 'b')}};
  ASSERT_TRUE(write(record).ok());

  fs::path log = log_for();
  auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  json line = lines[0];
  EXPECT_TRUE(line["request"]["body"]["instructions"].is_null());
  EXPECT_EQ(line["request"]["body"]["metadata"]["inline"].get<std::string>().size(), 1021u);
  EXPECT_TRUE(line["request"]["body"]["metadata"]["moved"].is_null());
  EXPECT_EQ(line["_traceContent"]["version"], 1);
  EXPECT_TRUE(line["_traceContent"]["refs"].contains("/request/body/metadata/moved"));
  EXPECT_EQ(line["sessionId"], session_id_for_key("conv-1"));
  EXPECT_EQ(line["turn"], 1);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::path db = content_store_path(log);
  EXPECT_EQ(sqlite_shell(db, "SELECT count(*) FROM content;"), "2\n");
  EXPECT_EQ(sqlite_shell(db, "SELECT bytes FROM content ORDER BY bytes;"), "1024\n20002\n");

  auto hydrated = hydrate_trace_record(log, line);
  ASSERT_TRUE(hydrated.ok()) << hydrated.error();
  EXPECT_EQ((*hydrated)["request"]["body"], record["request"]["body"]);

  EXPECT_FALSE(fs::exists(root() / "index.json")) << "the index waits for the group commit";
  ASSERT_TRUE(commit().ok());
  json index = json::parse(read_file(root() / "index.json"));
  ASSERT_EQ(index["sessions"].size(), 1u);
  json session = index["sessions"][0];
  EXPECT_EQ(session["id"], session_id_for_key("conv-1"));
  EXPECT_EQ(session["jsonlPath"], log.string());
  EXPECT_EQ(session["traceCount"], 1);
  EXPECT_EQ(session["totalTokens"], 1280);
  EXPECT_EQ(session["firstPrompt"], "hello there");
  EXPECT_EQ(session["hasMainTurn"], true);
  EXPECT_EQ(session["errorCount"], 0);
  EXPECT_EQ(session["costSnapshotVersion"], 1);
  EXPECT_FALSE(session.contains("nativeUsage")) << "the snapshot stays in the line";
  EXPECT_EQ(line["costSnapshot"]["tokens"], 1280);
  EXPECT_TRUE(session["usageByModel"].contains("gpt-test"));

  bool saw_trace = false;
  for (auto got = events.try_receive(); got.kind == net::BroadcastReceived<std::string>::Kind::message;
       got = events.try_receive()) {
    const std::string &text = *got.value;
    if (!text.starts_with("event: trace\ndata: ")) continue;
    json summary = json::parse(text.substr(19, text.size() - 21));
    EXPECT_EQ(summary["summaryOnly"], true);
    EXPECT_EQ(summary["id"], "trace-1-1");
    EXPECT_EQ(summary["clientFirstPrompt"], "hello there");
    saw_trace = true;
  }
  EXPECT_TRUE(saw_trace);

  ASSERT_TRUE(write(make_record("trace-1-2", "again", "ok")).ok());
  EXPECT_EQ(log_lines(log).back()["turn"], 2);
  ASSERT_TRUE(commit().ok());
  EXPECT_EQ(stored_index()["sessions"][0]["traceCount"], 2);
}

TEST_F(StorageWriterTest, SecretsInHeadersAndUrlsAreStoredRedacted) {
  json record = make_record("trace-1-1", "hi", "ok");
  record["request"]["headers"] = {{"Authorization", "Bearer sk-a"}, {"x-api-key", "sk-b"}, {"cookie", "sk-c"}};
  record["request"]["url"] = "http://127.0.0.1:45233/v1beta/models/g:generateContent?key=sk-d";
  ASSERT_TRUE(write(record).ok());
  std::string text = read_file(log_for());
  EXPECT_EQ(text.find("sk-"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("[redacted]"), std::string::npos);
}

TEST_F(StorageWriterTest, DeletedContentStoreRefusesFurtherWritesOfTheSession) {
  json big = make_record("trace-1-1", std::string(3000, 'x'), "ok");
  ASSERT_TRUE(write(big).ok());
  ASSERT_TRUE(remove_content_store(log_for()).ok());
  Status again = write(make_record("trace-1-2", std::string(3000, 'y'), "ok"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Trace 正文库缺失，未创建替代文件；请保留会话日志一起检查");
  EXPECT_FALSE(fs::exists(content_store_path(log_for())));
  EXPECT_EQ(log_lines(log_for()).size(), 1u);
  EXPECT_EQ(store().sessions.at(0)["traceCount"], 1) << "the index counts only written lines";

  // A session whose log has no references gets a fresh store.
  ASSERT_TRUE(write(make_record("trace-2-1", "short", "ok"), "conv-2").ok());
  ASSERT_TRUE(write(make_record("trace-2-2", std::string(3000, 'z'), "ok"), "conv-2").ok());
  EXPECT_TRUE(fs::exists(content_store_path(log_for("conv-2"))));
}

// A new session's store is not written over what a companion name already holds.
TEST_F(StorageWriterTest, NewSessionStoreIsRefusedBesideACompanionThatIsNoPlainFile) {
  const struct { const char *suffix; } cases[] = {{"-journal"}, {"-wal"}, {"-shm"}};
  int n = 0;
  for (const auto &c : cases) {
    const std::string key = "conv-companion-" + std::to_string(++n);
    const fs::path companion = content_store_path(log_for(key)).string() + c.suffix;
    fs::create_directories(companion);
    Status written = write(make_record("trace-" + std::to_string(n) + "-1", std::string(3000, 'x'), "ok"), key);
    ASSERT_FALSE(written.ok()) << c.suffix;
    EXPECT_EQ(written.error(), "Trace 正文库不是普通文件，原内容已保留") << c.suffix;
    EXPECT_FALSE(fs::exists(content_store_path(log_for(key)))) << c.suffix;
    EXPECT_TRUE(fs::is_directory(companion)) << c.suffix;
  }
}

TEST_F(StorageWriterTest, IndexIsUnchangedWhenTheLineCannotBeWritten) {
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  json before = index_in_memory();
  // A directory where the new session's log belongs makes its append fail.
  fs::create_directory(log_for("conv-2"));
  Status failed = write(make_record("trace-2-1", "second", "ok"), "conv-2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(index_in_memory(), before);
  fs::remove(log_for("conv-2"));
  ASSERT_TRUE(write(make_record("trace-1-2", "third", "ok")).ok());
  EXPECT_EQ(store().sessions.size(), 1u);
  EXPECT_EQ(store().sessions.at(0)["traceCount"], 2);
}

TEST_F(StorageWriterTest, TemporaryLeaseIsTakenAndReleasedAndFailuresBlockWhenAsked) {
  release_trace_write_lease(store());
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  EXPECT_FALSE(store().write_lease.has_value());
  EXPECT_FALSE(fs::exists(root() / kTraceWriterLeaseName));

  store().block_on_error = true;
  json bad = make_record("trace-1-2", "x", "ok");
  bad["_traceContent"] = json::object();
  Status refused = write(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Trace 记录含保留的存储字段");
  EXPECT_EQ(store().blocking_error, "Trace 记录含保留的存储字段");
  EXPECT_EQ(write(make_record("trace-1-3", "y", "ok")).error(), "Trace 记录含保留的存储字段");
}

TEST_F(StorageWriterTest, ExternallyChangedIndexIsNotOverwritten) {
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  write_file(root() / "index.json", "{\"sessions\": [], \"version\": 1}");
  Status refused = write(make_record("trace-1-2", "second", "ok"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引");
  EXPECT_EQ(log_lines(log_for()).size(), 1u);
}

// Usage-only records add nothing to the index tree in memory, and what the summary
// list holds per record stays a fraction of a summary's text (about a kilobyte).
TEST_F(StorageWriterTest, UsageOnlyHistoryHoldsFewBytesPerRecord) {
  store().usage_only = true;
  auto write_numbered = [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
      json record = make_record("trace-1-" + std::to_string(n), "p", "a");
      record["usage"]["totalTokens"] = 1000 + n;
      ASSERT_TRUE(write(record).ok());
    }
  };
  write_numbered(0, 100);
  const std::size_t tree_text = base::wire_json(store().index).size();
  const std::size_t held = store().usage_summaries.bytes_held();
  std::string one_summary;
  store().usage_summaries.for_each_text(0, [&](std::string_view text) {
    one_summary = text;
    return false;
  });
  write_numbered(100, 400);
  ASSERT_EQ(store().usage_summaries.size(), 400u);
  EXPECT_EQ(base::wire_json(store().index).size(), tree_text) << "the index tree grew with usage-only records";
  const std::size_t per_record = (store().usage_summaries.bytes_held() - held) / 300;
  EXPECT_LT(per_record, one_summary.size() / 4) << "summary text " << one_summary.size() << " bytes";

  // Written whole, index.json holds every summary in the stored form.
  ASSERT_TRUE(commit().ok());
  const std::string text = read_file(root() / "index.json");
  json index = json::parse(text);
  EXPECT_EQ(base::stored_json(index), text);
  ASSERT_EQ(index["usageOnly"]["summaries"].size(), 400u);
  EXPECT_EQ(index["usageOnly"]["summaries"][399]["totalTokens"], 1399);
  EXPECT_EQ(stored_index(), index);
}

TEST_F(StorageWriterTest, UsageOnlyRecordsKeepUsageAndDropRecordsBeforeTheReset) {
  store().usage_only = true;
  store().index["usageResetAt"] = 1767225600000;
  ASSERT_TRUE(write(make_record("trace-1-1", "old", "ok")).ok());
  EXPECT_FALSE(store().index.contains("usageOnly"));
  json later = make_record("trace-1-2", "new", "ok");
  later["startedAtMs"] = 1767225600001;
  ASSERT_TRUE(write(later).ok());
  ASSERT_TRUE(commit().ok());
  json usage_only = json::parse(read_file(root() / "index.json"))["usageOnly"];
  ASSERT_EQ(usage_only["summaries"].size(), 1u);
  EXPECT_EQ(usage_only["summaries"][0]["totalTokens"], 1280);
  EXPECT_TRUE(usage_only["summaries"][0]["usageByModel"].contains("gpt-test"));
  EXPECT_EQ(usage_only["summaries"][0]["cacheHitUsage"]["knownRequests"], 1);
  EXPECT_FALSE(fs::exists(log_for()));
}

TEST_F(StorageWriterTest, ConversationContinuedUnderAnotherIdJoinsItsSession) {
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok"), "conv-1").ok());
  // The session was first written under another id for the same source and key.
  (*store().sessions.edit(0))["clientConversationKey"] = "conv-9";
  forget_session_lookups(store());
  ASSERT_TRUE(save_trace_index(store()).ok());
  ASSERT_TRUE(write(make_record("trace-1-2", "second", "ok"), "conv-9").ok());
  EXPECT_EQ(store().sessions.size(), 1u);
  EXPECT_EQ(log_lines(log_for("conv-1")).size(), 2u);
}

TEST_F(StorageWriterTest, UsageCacheOverlayIsFoldedIntoTheSessionOnItsNextRecord) {
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  std::string id = session_id_for_key("conv-1");
  {
    auto entry = store().sessions.edit(0);
    entry->erase("cacheHitUsage");
    (*entry)["usageByModel"]["gpt-test"].erase("knownFieldCounts");
  }
  ASSERT_TRUE(save_trace_index(store()).ok());
  json counts = {{"input", 7}, {"cacheRead", 7}, {"cacheWrite", 7}, {"output", 7}, {"total", 7}};
  std::uint64_t revision_before = 0;
  {
    std::lock_guard lock(handle_->mutex);
    revision_before = store().history_revision;
  }
  store().usage_cache_overlay[id] = {
      {"cacheHitUsage", {{"inputTokens", 9}, {"cacheReadTokens", 1}, {"knownRequests", 1}, {"excludedRequests", 0}}},
      {"usageByModel",
       {{"gpt-test", {{"knownFieldCounts", counts}}}, {"other-model", {{"knownFieldCounts", counts}}}}}};
  ASSERT_TRUE(write(make_record("trace-1-2", "second", "ok")).ok());
  json session = store().sessions.at(0);
  EXPECT_EQ(session["cacheHitUsage"]["knownRequests"], 2);
  EXPECT_EQ(session["cacheHitUsage"]["inputTokens"], 9 + 1200);
  EXPECT_EQ(session["usageByModel"]["gpt-test"]["knownFieldCounts"]["total"], 8);
  EXPECT_FALSE(session["usageByModel"].contains("other-model"));
  EXPECT_FALSE(store().usage_cache_overlay.contains(id));
  // The session is refreshed in the background: a pass completes and bumps the revision
  // (the refresh thread may already have taken the pending id, so poll under the lock).
  bool refreshed = false;
  for (int i = 0; i < 1000 && !refreshed; ++i) {
    {
      std::lock_guard lock(handle_->mutex);
      refreshed = store().history_revision > revision_before;
    }
    if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refreshed) << "the session is refreshed in the background";
}

TEST_F(StorageWriterTest, CachedSummaryListFollowsTheLogAndIsDroppedWhenItFallsBehind) {
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  auto cached = [&]() -> const SessionSummaryCacheEntry * {
    auto &entries = store().summary_cache->entries;
    auto it = entries.find(log_for());
    return it == entries.end() ? nullptr : &it->second;
  };
  // A new session is listed from its log once the dashboard asks for it, not by the
  // writer: most are single requests nobody opens.
  EXPECT_EQ(cached(), nullptr) << "a new log starts no list";
  ASSERT_NO_FATAL_FAILURE(list_session_from_log(store(), log_for()));
  ASSERT_TRUE(write(make_record("trace-1-2", "second", "ok")).ok());
  ASSERT_NE(cached(), nullptr);
  EXPECT_EQ(cached()->summaries.size(), 2u);
  EXPECT_EQ(cached()->summaries[0]["summary"]["id"], "trace-1-1");
  EXPECT_EQ(cached()->summaries[1]["summary"]["id"], "trace-1-2");
  EXPECT_EQ(cached()->file.size, fs::file_size(log_for()));
  EXPECT_EQ(
      cached()->summaries[1]["offset"].get<std::uint64_t>() + cached()->summaries[1]["length"].get<std::uint64_t>(),
      fs::file_size(log_for()));
  // Counted as what the cached summaries hold in memory, not as their text.
  EXPECT_EQ(cached()->total_size,
            base::json_held_bytes(cached()->summaries[0]) + base::json_held_bytes(cached()->summaries[1]));
  EXPECT_GT(cached()->total_size, serialized_json_size(cached()->summaries[0]["summary"]) +
                                      serialized_json_size(cached()->summaries[1]["summary"]));
  EXPECT_EQ(cached()->summaries[1]["offset"], cached()->summaries[0]["length"]);

  // Somebody else appended to the log: the cached list no longer matches it.
  std::ofstream(log_for(), std::ios::app) << "\n";
  ASSERT_TRUE(write(make_record("trace-1-3", "third", "ok")).ok());
  EXPECT_EQ(cached(), nullptr);
}

// A session whose list the cache let go is not listed again by its next records, and
// their events still carry the whole summary.
// Lines of every size follow one another in a log, each whole and where the dashboard's
// cached list places it, and each record's event names that record.
TEST_F(StorageWriterTest, LinesOfAnySizeFollowOneAnotherWithTheirEvents) {
  auto events = store().live_events->subscribe();
  struct Case {
    const char *id;
    std::size_t items;  // values of 600 bytes each: kept in the line, under a block each
  };
  const Case cases[] = {{"trace-1-1", 0}, {"trace-1-2", 2000}, {"trace-1-3", 0}, {"trace-1-4", 3}, {"trace-1-5", 2500}};
  std::vector<json> bodies;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    json record = make_record(c.id, std::string("prompt of ") + c.id, "ok");
    record["request"]["body"]["metadata"]["items"] = json::array();
    for (std::size_t i = 0; i < c.items; ++i)
      record["request"]["body"]["metadata"]["items"].push_back(std::to_string(i) + std::string(600, 'x'));
    bodies.push_back(record["request"]["body"]);
    ASSERT_TRUE(write(record).ok());
    // The dashboard opens the session once it exists; the writer lists the rest.
    if (&c == &cases[0]) {
      ASSERT_NO_FATAL_FAILURE(list_session_from_log(store(), log_for()));
    }
  }
  const std::string text = read_file(log_for());
  ASSERT_TRUE(store().summary_cache->entries.contains(log_for()));
  const json &listed = store().summary_cache->entries.at(log_for()).summaries;
  ASSERT_EQ(listed.size(), std::size(cases));
  std::size_t offset = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    const std::size_t end = text.find('\n', offset);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(listed[i]["offset"], offset);
    EXPECT_EQ(listed[i]["length"], end + 1 - offset);
    const json line = json::parse(text.substr(offset, end - offset));
    EXPECT_EQ(line["id"], cases[i].id);
    EXPECT_EQ(line["request"]["body"], bodies[i]);
    offset = end + 1;
  }
  EXPECT_EQ(offset, text.size());
  ASSERT_TRUE(commit().ok());
  std::vector<json> summaries;
  for (auto got = events.try_receive(); got.kind == net::BroadcastReceived<std::string>::Kind::message;
       got = events.try_receive()) {
    const std::string &event = *got.value;
    if (event.starts_with("event: trace\ndata: ") && event.ends_with("\n\n"))
      summaries.push_back(json::parse(event.substr(19, event.size() - 21)));
  }
  ASSERT_EQ(summaries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(summaries[i]["id"], cases[i].id);
    EXPECT_EQ(summaries[i]["clientFirstPrompt"], std::string("prompt of ") + cases[i].id);
  }
}

TEST_F(StorageWriterTest, SessionOutOfTheCacheStaysOutAndItsEventsKeepTheirSummary) {
  auto events = store().live_events->subscribe();
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  ASSERT_NO_FATAL_FAILURE(list_session_from_log(store(), log_for()));
  store().summary_cache->entries.clear();
  ASSERT_TRUE(write(make_record("trace-1-2", "second", "ok")).ok());
  EXPECT_TRUE(store().summary_cache->entries.empty());
  ASSERT_TRUE(commit().ok());
  std::vector<json> summaries;
  for (auto got = events.try_receive(); got.kind == net::BroadcastReceived<std::string>::Kind::message;
       got = events.try_receive()) {
    const std::string &text = *got.value;
    if (text.starts_with("event: trace\ndata: ")) summaries.push_back(json::parse(text.substr(19, text.size() - 21)));
  }
  ASSERT_EQ(summaries.size(), 2u);
  const json line = log_lines(log_for()).back();
  for (const char *name : {"id", "turn", "sessionId", "usage", "costSnapshot", "startedAt"}) {
    EXPECT_EQ(summaries[1][name], line[name]) << name;
  }
  EXPECT_EQ(summaries[1]["clientFirstPrompt"], "second");
  EXPECT_EQ(summaries[1]["summaryOnly"], true);
  // Apart from the prompt, both events are summaries of their lines alike.
  EXPECT_EQ(summaries[0].size(), summaries[1].size());
}

// The ids of the "event: trace" texts a receiver got, in order, and how many resets.
struct HeardEvents {
  std::vector<std::string> traces;
  int resets = 0;
};

template <class Receiver>
HeardEvents heard_events(Receiver &events) {
  HeardEvents heard;
  for (auto got = events.try_receive(); got.kind == net::BroadcastReceived<std::string>::Kind::message;
       got = events.try_receive()) {
    const std::string &text = *got.value;
    if (text == "event: reset\ndata: {}\n\n") ++heard.resets;
    if (text.starts_with("event: trace\ndata: ")) {
      heard.traces.push_back(json::parse(text.substr(19, text.size() - 21))["id"].get<std::string>());
    }
  }
  return heard;
}

// A record written while no dashboard listens gets no summary of its own; a dashboard
// that connects before its group is announced is told once to load the state again, so
// it misses none of them.
TEST_F(StorageWriterTest, RecordsWrittenWhileNobodyListensReachALateListenerAsOneReset) {
  ASSERT_TRUE(write(make_record("trace-1-1", "first", "ok")).ok());
  ASSERT_TRUE(write(make_record("trace-1-2", "second", "ok")).ok());
  auto late = store().live_events->subscribe();
  ASSERT_TRUE(write(make_record("trace-1-3", "third", "ok")).ok());
  ASSERT_TRUE(commit().ok());
  const HeardEvents partly = heard_events(late);
  EXPECT_EQ(partly.traces, std::vector<std::string>{"trace-1-3"});

  // A group written while it listens is announced record by record (a commit's own
  // reset aside).
  ASSERT_TRUE(write(make_record("trace-1-4", "fourth", "ok")).ok());
  ASSERT_TRUE(write(make_record("trace-1-5", "fifth", "ok")).ok());
  ASSERT_TRUE(commit().ok());
  const HeardEvents wholly = heard_events(late);
  EXPECT_EQ(wholly.traces, (std::vector<std::string>{"trace-1-4", "trace-1-5"}));
  EXPECT_EQ(partly.resets, wholly.resets + 1) << "one notice for the group's unheard records";
  EXPECT_EQ(log_lines(log_for()).size(), 5u);
}

// What the dashboard's cached list of a log says of it: each summary's offset and length
// frame a whole line naming that record, the summaries follow one another to the end
// of the log, and the file identity it keeps is the log's own (or the list is stale).
// A list may be dropped (`may_drop`) when the log was touched in a way it cannot follow.
void expect_cached_list_frames_log(TraceStore &store, const fs::path &log, bool may_drop = false) {
  SCOPED_TRACE(log.string());
  auto it = store.summary_cache->entries.find(log);
  if (may_drop && it == store.summary_cache->entries.end()) return;
  ASSERT_NE(it, store.summary_cache->entries.end()) << "the list was dropped";
  const std::string text = read_file(log);
  std::uint64_t offset = 0;
  for (const json &listed : it->second.summaries) {
    EXPECT_EQ(listed["offset"], offset);
    const std::uint64_t length = listed["length"].get<std::uint64_t>();
    ASSERT_LE(offset + length, text.size());
    ASSERT_EQ(text[offset + length - 1], '\n');
    const json line = json::parse(text.substr(offset, length - 1));
    EXPECT_EQ(line["id"], listed["summary"]["id"]);
    offset += length;
  }
  EXPECT_EQ(offset, text.size());
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(it->second.file, log_file_identity(st));
}

std::vector<std::string> ids_in_log(const fs::path &log) {
  std::vector<std::string> ids;
  for (const json &line : log_lines(log)) ids.push_back(line["id"].get<std::string>());
  return ids;
}

// A new session's record starts the session's log afresh whatever a file of its name
// the index does not know holds (one left by a deletion that could not remove it): its
// old lines are never counted, listed or kept with the new one, and its turn, error
// count and the dashboard's list are the new session's own, written alone or in a group,
// built ahead or not.
TEST_F(StorageWriterTest, NewSessionNeverTakesTheRecordsOfALogTheIndexDoesNotKnow) {
  json failed = make_record("old", "old prompt", "old");
  failed["response"]["statusCode"] = 500;
  struct Case {
    const char *name;
    std::optional<std::string> left;  // what the file holds (none: no file)
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"an empty file", ""},
      {"a failed record's line", base::wire_json(failed) + "\n"},
      {"an unfinished line", "{\"id\":\"old\""},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (const char *how : {"alone", "in a group", "built ahead"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      const std::string key = "conv-left-" + std::to_string(n++);
      const fs::path log = log_for(key);
      if (c.left) {
        write_file(log, *c.left);
        // The dashboard had listed the file left behind: that list is not the new session's.
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        SessionSummaryCacheEntry stale;
        stale.file = log_file_identity(st);
        stale.price_fingerprint = store().prices->fingerprint();
        std::lock_guard lock(store().summary_cache->mutex);
        cache_session_summaries(*store().summary_cache, log, std::move(stale));
      }
      json record = make_record("new", "new prompt", "ok");
      if (std::string_view(how) == "alone") {
        ASSERT_TRUE(write(record, key).ok());
      } else {
        std::vector<ReadyRecord> group(1);
        group[0] = {key, record, std::nullopt};
        if (std::string_view(how) == "built ahead") prepare_ready_record(group[0], store().prices);
        ASSERT_TRUE(write_record_group(store(), group).ok());
      }
      EXPECT_EQ(ids_in_log(log), std::vector<std::string>{"new"});
      EXPECT_EQ(log_lines(log)[0]["turn"], 1);
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      const json entry = store().sessions.at(*session_position(store(), session_id_for_key(key)));
      EXPECT_EQ(entry["traceCount"], 1);
      EXPECT_EQ(entry["errorCount"], 0);
      EXPECT_FALSE(store().summary_cache->entries.contains(log)) << "a new session is listed from its log when asked";
      EXPECT_FALSE(fs::exists(log.string() + std::string(kSetAsideSuffix)));
    }
  }
  ASSERT_TRUE(commit().ok());
}

// A group writes a session's records one after another, each in its order, and the
// cached lists of the dashboard follow every log line by line, whether the session's
// list is cached (its next lines are framed from the end the last one left) or not. A
// record of a key with no session of its own yet (here one that continues another
// key's conversation) keeps the group in the order it came in.
// After a group whose sessions take turns, a reader sees every entry the same through
// each of the list's readers (its tree, its text, its decoded members, its place by id),
// each counting exactly the records its log holds, and another store reading the files
// after the commit sees the same entries.
TEST_F(StorageWriterTest, EntriesReadTheSameEverywhereAfterAGroupOfSessionsTakingTurns) {
  const std::vector<std::string> keys = {"conv-r1", "conv-r2", "conv-r3"};
  ASSERT_TRUE(write(make_record("first", "first", "ok"), keys[0]).ok());
  std::vector<ReadyRecord> group;
  for (int n = 0; n < 9; ++n) {
    const std::string &key = keys[static_cast<std::size_t>(n * 2 % 3)];
    json record = make_record("r-" + std::to_string(n), "prompt " + key, "ok");
    if (n == 4) record["response"]["statusCode"] = 500;
    group.push_back({key, std::move(record)});
  }
  ASSERT_TRUE(write_record_group(store(), group).ok());
  std::uint64_t counted = 0;
  for (const std::string &key : keys) {
    SCOPED_TRACE(key);
    const std::string id = session_id_for_key(key);
    auto position = session_position(store(), id);
    ASSERT_TRUE(position);
    const json entry = store().sessions.at(*position);
    EXPECT_EQ(json::parse(store().sessions.text(*position)), entry);
    const SessionEntryFields fields = store().sessions.fields(*position);
    EXPECT_EQ(fields.id(), id);
    EXPECT_TRUE(store().sessions.id_at(*position, id));
    EXPECT_EQ(fields.trace_count(), entry["traceCount"]);
    EXPECT_EQ(fields.updated_at(), entry["updatedAt"]);
    EXPECT_EQ(fields.tokens(), entry["totalTokens"].get<double>());
    const std::vector<std::string> ids = ids_in_log(log_for(key));
    EXPECT_EQ(entry["traceCount"], ids.size());
    EXPECT_EQ(entry["totalTokens"], 1280 * ids.size());
    EXPECT_EQ(entry["usageByModel"]["gpt-test"]["knownFieldCounts"]["input"], ids.size());
    EXPECT_EQ(entry["errorCount"], key == keys[2] ? 1 : 0) << "r-4 went to the third key";
    counted += ids.size();
  }
  EXPECT_EQ(store().sessions.total_trace_count(), counted);
  EXPECT_EQ(counted, 10u);
  ASSERT_TRUE(commit().ok());
  EXPECT_EQ(stored_index()["sessions"], index_in_memory()["sessions"]);
}

// Records of sessions taking turns, one write each: the writer counts each record in the
// tree the list kept of its session's entry, where it is. The entries and lines come out
// as those of the same records counted in entries read back from their text (the trees
// let go by a reader before each record), but for the names the keys give.
TEST_F(StorageWriterTest, EntriesCountedInTheirKeptTreesMatchEntriesReadBackFromText) {
  auto write_in_turns = [&](const std::string &prefix, bool read_text_between) {
    std::vector<std::string> keys;
    for (const char *name : {"a", "b", "c"}) keys.push_back(prefix + name);
    for (int n = 0; n < 9; ++n) {
      json record = make_record("r-" + std::to_string(n), "prompt " + std::to_string(n % 3), "ok");
      record["completedAt"] = "2026-01-01T00:00:0" + std::to_string(n + 1) + ".000Z";
      if (n == 4) record["response"]["statusCode"] = 500;
      if (n == 5) record["request"]["model"] = "gpt-other";
      EXPECT_TRUE(write(record, keys[static_cast<std::size_t>(n % 3)]).ok()) << n;
      for (std::size_t i = 0; read_text_between && i < store().sessions.size(); ++i) (void)store().sessions.text(i);
    }
    return keys;
  };
  const std::vector<std::string> kept = write_in_turns("kept-", false);
  for (const std::string &key : kept) {
    auto position = session_position(store(), session_id_for_key(key));
    ASSERT_TRUE(position);
    EXPECT_NE(store().sessions.staged_tree(*position), nullptr) << key << " was counted in its kept tree";
  }
  const std::vector<std::string> read = write_in_turns("read-", true);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    SCOPED_TRACE(kept[k]);
    auto entry_of = [&](const std::string &key) {
      json entry = store().sessions.at(*session_position(store(), session_id_for_key(key)));
      for (const char *name : {"id", "jsonlPath", "clientConversationKey"}) entry.erase(name);
      return entry;
    };
    const json entry = entry_of(kept[k]);
    EXPECT_EQ(entry, entry_of(read[k]));
    EXPECT_EQ(entry["traceCount"], 3);
    const SessionEntryFields fields = store().sessions.fields(*session_position(store(), session_id_for_key(kept[k])));
    EXPECT_EQ(fields.trace_count(), 3u);
    EXPECT_EQ(fields.updated_at(), entry["updatedAt"]);
    std::vector<json> kept_lines = log_lines(log_for(kept[k]));
    std::vector<json> read_lines = log_lines(log_for(read[k]));
    for (json &line : kept_lines) line.erase("sessionId");
    for (json &line : read_lines) line.erase("sessionId");
    EXPECT_EQ(kept_lines, read_lines);
  }
  EXPECT_EQ(store().sessions.total_trace_count(), 18u);
  ASSERT_TRUE(commit().ok());
  EXPECT_EQ(stored_index()["sessions"], index_in_memory()["sessions"]);
}

TEST_F(StorageWriterTest, GroupWritesSessionBySessionAndKeepsArrivalOrderForANewKey) {
  struct Case {
    const char *name;
    // The group: record id and session key ("a", "b", or "join", a key that continues
    // a's conversation).
    std::vector<std::pair<std::string, std::string>> group;
    // The ids each log holds after the group.
    std::vector<std::string> a_log;
    std::vector<std::string> b_log;
    std::vector<std::string> join_log;
  };
  const Case cases[] = {
      {"existing sessions",
       {{"a-1", "a"}, {"b-1", "b"}, {"a-2", "a"}, {"b-2", "b"}, {"a-3", "a"}},
       {"a-0", "a-1", "a-2", "a-3"},
       {"b-0", "b-1", "b-2"}},
      // j-1 joins a's session; a-1 takes it back under a's key, so j-2 starts one.
      {"a key joining a's conversation",
       {{"j-1", "join"}, {"a-1", "a"}, {"j-2", "join"}, {"b-1", "b"}},
       {"a-0", "j-1", "a-1"},
       {"b-0", "b-1"},
       {"j-2"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "-" + std::to_string(n++);
    auto key_of = [&](const std::string &name) { return "conv-" + name + tag; };
    for (const char *name : {"a", "b"}) {
      ASSERT_TRUE(write(make_record(std::string(name) + "-0", "first", "ok"), key_of(name)).ok());
    }
    // The dashboard lists a's session; b's records are not listed until it asks.
    ASSERT_NO_FATAL_FAILURE(list_session_from_log(store(), log_for(key_of("a"))));
    // The join key is a's conversation, first written under another id.
    (*store().sessions.edit(*session_position(store(), session_id_for_key(key_of("a")))))["clientConversationKey"] =
        key_of("join");
    forget_session_lookups(store());
    ASSERT_TRUE(save_trace_index(store()).ok());
    std::vector<ReadyRecord> group;
    for (const auto &[id, name] : c.group) group.push_back({key_of(name), make_record(id, "prompt of " + id, "ok")});
    const std::uint64_t lost = store().lost_records;
    ASSERT_TRUE(write_record_group(store(), group).ok());
    EXPECT_EQ(store().lost_records, lost);
    for (const auto &[name, ids] : {std::pair{"a", c.a_log}, std::pair{"b", c.b_log}}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ids_in_log(log_for(key_of(name))), ids);
      auto position = session_position(store(), session_id_for_key(key_of(name)));
      ASSERT_TRUE(position);
      EXPECT_EQ(store().sessions.fields(*position).trace_count(), ids.size());
    }
    if (c.join_log.empty())
      EXPECT_FALSE(fs::exists(log_for(key_of("join"))));
    else
      EXPECT_EQ(ids_in_log(log_for(key_of("join"))), c.join_log);
    expect_cached_list_frames_log(store(), log_for(key_of("a")));
    EXPECT_FALSE(store().summary_cache->entries.contains(log_for(key_of("b"))));
  }
}

// Writes the group in a child process whose file-size limit stands for a full disk, and
// answers what `report` (run there after the write) made of the outcome.
json report_of_group_under_size_limit(TraceStore &store, std::vector<ReadyRecord> &records, rlim_t limit,
                                      const std::function<json(const Status &)> &report) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit size_limit{};
    ::getrlimit(RLIMIT_FSIZE, &size_limit);
    const rlimit lowered{limit, size_limit.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) ::_exit(2);
    const Status synced = write_record_group(store, records);
    ::setrlimit(RLIMIT_FSIZE, &size_limit);
    const std::string text = report(synced).dump();
    ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return base::try_parse_json(text).value_or(json());
}

// A disk that fills while a group is written fails exactly the records whose lines did
// not fit: the log keeps the others whole and in order, the index counts only them, and
// the session's next line after a failed one still goes where the cached list says. Run
// in a child process, whose file-size limit stands for the full disk.
TEST_F(StorageWriterTest, FullDiskInAGroupFailsExactlyTheLinesThatDidNotFit) {
  for (const char *key : {"conv-a", "conv-b"}) {
    json first = make_record(std::string(1, key[5]) + "-0", "first", "ok");
    first["clientConversationKey"] = key;
    ASSERT_TRUE(write(first, key).ok());
  }
  // conv-a is listed by the dashboard, conv-b is not: its lines are appended without the
  // log's time being taken, and a failed one is cut back to the end the last one left.
  ASSERT_NO_FATAL_FAILURE(list_session_from_log(store(), log_for("conv-a")));
  const std::uint64_t line = std::max(fs::file_size(log_for("conv-a")), fs::file_size(log_for("conv-b")));
  // Room for two more small lines per log, not for a large one; and in the journal, which
  // has each line first (started afresh here), for the three small ones with their
  // entries' framing.
  ASSERT_TRUE(commit().ok());
  ASSERT_TRUE(trim_whole_journal(store()).ok());
  const rlim_t limit = static_cast<rlim_t>(3 * line + line / 2 + 3 * 256);
  const std::vector<std::pair<std::string, std::string>> group = {
      {"a-1", "conv-a"}, {"b-1", "conv-b"}, {"a-big", "conv-a"}, {"a-2", "conv-a"}, {"b-big", "conv-b"}};
  std::vector<ReadyRecord> records;
  for (const auto &[id, key] : group) {
    json record = make_record(id, "prompt of " + id, "ok");
    record["clientConversationKey"] = key;
    if (id.ends_with("big")) record["request"]["headers"]["x-padding"] = std::string(limit, 'x');
    records.push_back({key, std::move(record)});
  }
  const json report = report_of_group_under_size_limit(store(), records, limit, [&](const Status &synced) {
    json out = {{"synced", synced.ok()}, {"lost", store().lost_records}, {"counts", json::object()}};
    for (const char *key : {"conv-a", "conv-b"}) {
      auto position = session_position(store(), session_id_for_key(key));
      out["counts"][key] = position ? store().sessions.fields(*position).trace_count() : 0;
    }
    // The cached list of conv-a is checked here, where it lives. The failed append
    // changed the log's time, so the list may have been let go.
    expect_cached_list_frames_log(store(), log_for("conv-a"), true);
    out["cachedListRight"] = !::testing::Test::HasFailure();
    return out;
  });
  EXPECT_EQ(report["synced"], true);
  EXPECT_EQ(report["lost"], 2) << "the two large records, and only they, were lost";
  EXPECT_EQ(report["counts"]["conv-a"], 3);
  EXPECT_EQ(report["counts"]["conv-b"], 2);
  EXPECT_EQ(report["cachedListRight"], true);
  EXPECT_EQ(ids_in_log(log_for("conv-a")), (std::vector<std::string>{"a-0", "a-1", "a-2"}));
  EXPECT_EQ(ids_in_log(log_for("conv-b")), (std::vector<std::string>{"b-0", "b-1"}));
  for (const char *key : {"conv-a", "conv-b"}) {
    const std::string log = read_file(log_for(key));
    EXPECT_EQ(log.back(), '\n') << key << " ends inside a line";
  }
}

TEST_F(StorageWriterTest, FailedRecordsAreCountedAndAuxiliarySessionsHidden) {
  json failed = make_record("trace-1-1", "first", "ok");
  failed["error"] = "上游响应未完成";
  ASSERT_TRUE(write(failed).ok());
  json session = store().sessions.at(0);
  EXPECT_EQ(session["errorCount"], 1);
  EXPECT_EQ(session["lastTurnError"], true);

  json title = make_record("trace-2-1", "Write a short title.\nUser prompt:\nfirst", "{\"title\":\"First\"}");
  title["request"]["headers"]["x-codex-turn-metadata"] = R"({"thread_source":"thread_title"})";
  ASSERT_TRUE(write(title, "conv-2").ok());
  json hidden = store().sessions.at(1);
  EXPECT_EQ(hidden["hidden"], true);
  EXPECT_EQ(hidden["firstPrompt"], "");
  EXPECT_EQ(hidden["auxiliaryCounts"]["title"], 1);
  EXPECT_EQ(hidden["title"], "First");
  EXPECT_EQ(log_lines(log_for("conv-2"))[0]["auxiliary"], "title");
}

// Records of each kind the writer treats apart, written three ways: given straight to
// the writer, in a group as built (the writer does all of their work), and in a group
// with the work that reads the record alone done ahead by the build.
struct PreparedCase {
  const char *name;
  json record;
  // What the stored line shows of that work.
  const char *shown;
};

class PreparedRecordTest : public StorageWriterTest {
 protected:
  static std::vector<PreparedCase> cases();
};

std::vector<PreparedCase> PreparedRecordTest::cases() {
  std::vector<PreparedCase> cases;
  cases.push_back({"plain turn", make_record("trace-1", "hello", "hi"), "\"costUsd\":"});
  {
    json record = make_record("trace-2", "hi", "ok");
    record["request"]["headers"] = {{"Authorization", "Bearer sk-a"}, {"x-api-key", "sk-b"}, {"cookie", "sk-c"}};
    record["request"]["url"] = "http://127.0.0.1:45233/v1beta/models/g:generateContent?alt=sse&key=sk-d";
    record["upstream"]["url"] = "https://upstream.test/v1/models/g?key=sk-e";
    cases.push_back({"secrets", record, "key=[redacted]"});
  }
  {
    json record = make_record("trace-3", "You are performing a CONTEXT CHECKPOINT COMPACTION.", "s");
    record["request"]["body"]["input"] = "You are performing a CONTEXT CHECKPOINT COMPACTION.";
    cases.push_back({"compaction", record, "\"compactionMode\":\"client-summary\""});
  }
  {
    json record = make_record("trace-4", "Write a short title.\nUser prompt:\nfirst", "{\"title\":\"First\"}");
    record["request"]["headers"]["x-codex-turn-metadata"] = R"({"thread_source":"thread_title"})";
    cases.push_back({"title request", record, "\"auxiliary\":\"title\""});
  }
  {
    // A new session's entry takes the hash of a long first prompt from the request's text.
    json record = make_record("trace-5", "Write a short title.\nUser prompt:\nlong", "{\"title\":\"Long\"}");
    record["request"]["headers"]["x-codex-turn-metadata"] = R"({"thread_source":"thread_title"})";
    record["request"]["body"]["input"] = "Write a short title.\nUser prompt:\n" + std::string(3000, 'l');
    cases.push_back({"title request with a long text", record, "\"auxiliary\":\"title\""});
  }
  return cases;
}

json price_rule_at(double input) {
  return {{"modelId", "gpt-test"},  {"canonicalModelId", "vendor/gpt-test"},
          {"tokens", {"gpt-test"}}, {"match", "exact"},
          {"input", input},         {"output", 8}};
}

// The stored line of the session's only record, without the member that names the session.
std::string line_of_session(const fs::path &log) {
  auto lines = log_lines(log);
  EXPECT_EQ(lines.size(), 1u);
  if (lines.empty()) return {};
  lines[0].erase("sessionId");
  return lines[0].dump();
}

TEST_F(PreparedRecordTest, RecordsPreparedByTheirBuildAreStoredAndCountedAsTheWriterAloneWouldDoIt) {
  store().prices = make_price_table(json::array({price_rule_at(2)}));
  for (const PreparedCase &c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string direct = std::string("direct ") + c.name;
    const std::string built = std::string("built ") + c.name;
    const std::string prepared = std::string("prepared ") + c.name;
    ASSERT_TRUE(write(c.record, direct).ok());
    std::vector<ReadyRecord> group(2);
    group[0] = {built, c.record, std::nullopt};
    group[1] = {prepared, c.record, std::nullopt};
    prepare_ready_record(group[1], store().prices);
    ASSERT_TRUE(group[1].prepared.has_value());
    ASSERT_TRUE(write_record_group(store(), group).ok());

    const std::string expected = line_of_session(log_for(direct));
    EXPECT_NE(expected.find(c.shown), std::string::npos) << expected;
    EXPECT_EQ(expected.find("sk-"), std::string::npos) << expected;
    EXPECT_EQ(line_of_session(log_for(built)), expected);
    EXPECT_EQ(line_of_session(log_for(prepared)), expected);

    // The classification went to the session's entry the same way.
    auto entry_of = [&](const std::string &key) {
      json entry = store().sessions.at(*session_position(store(), session_id_for_key(key)));
      for (const char *name : {"id", "jsonlPath", "clientConversationKey"}) entry.erase(name);
      return entry;
    };
    EXPECT_EQ(entry_of(built), entry_of(direct));
    EXPECT_EQ(entry_of(prepared), entry_of(direct));
  }
}

// A record is priced with the rules in force when it is written: a table replaced after
// the build priced the record leaves that price unused.
TEST_F(StorageWriterTest, RecordPricedAheadIsPricedAgainWhenTheTableChangedBeforeItIsWritten) {
  store().prices = make_price_table(json::array({price_rule_at(2)}));
  ReadyRecord ready{"conv-1", make_record("trace-1", "hello", "hi"), std::nullopt};
  prepare_ready_record(ready, store().prices);
  ASSERT_TRUE(ready.prepared.has_value());
  EXPECT_EQ(ready.prepared->cost_snapshot["priceRule"]["input"], 2);
  store().prices = make_price_table(json::array({price_rule_at(5)}));
  std::vector<ReadyRecord> group;
  group.push_back(std::move(ready));
  ASSERT_TRUE(write_record_group(store(), group).ok());
  ASSERT_TRUE(write(make_record("trace-1", "hello", "hi"), "conv-2").ok());
  const json stored = log_lines(log_for())[0]["costSnapshot"];
  EXPECT_EQ(stored["priceRule"]["input"], 5);
  EXPECT_EQ(stored, log_lines(log_for("conv-2"))[0]["costSnapshot"]);
}

std::string replaced_everywhere(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The "event: trace" texts a receiver got, in order.
template <class Receiver>
std::vector<std::string> trace_event_texts(Receiver &events) {
  std::vector<std::string> out;
  for (auto got = events.try_receive(); got.kind == net::BroadcastReceived<std::string>::Kind::message;
       got = events.try_receive()) {
    if (got.value->starts_with("event: trace\n")) out.push_back(*got.value);
  }
  return out;
}

struct SameLineCase {
  const char *name;
  json record;
};

class PreparedLineTest : public StorageWriterTest {
 protected:
  static json record_with_moving_bodies(const std::string &id);
  static std::vector<SameLineCase> same_line_cases();
};

// A record that moves bodies to the content store: the request's instructions and one
// of its metadata values, the answer's text (twice: upstream and to the client), a long
// first prompt; the body sent upstream asks for caching and a one-hour cache lifetime.
json PreparedLineTest::record_with_moving_bodies(const std::string &id) {
  json record = make_record(id, "moving prompt", std::string(3000, 'a'));
  record["request"]["body"]["instructions"] = std::string(20000, 'i');
  record["request"]["body"]["metadata"] = {{"inline", std::string(1021, 'k')}, {"moved", std::string(1022, 'm')}};
  record["upstream"]["requestBody"] = record["request"]["body"];
  record["upstream"]["requestBody"]["caching"] = {{"type", "enabled"}};
  record["upstream"]["requestBody"]["tools"] = json::array({{{"cache_control", {{"ttl", "1h"}}}}});
  record["clientFirstPrompt"] = std::string(1500, 'p');
  return record;
}

std::vector<SameLineCase> PreparedLineTest::same_line_cases() {
  std::vector<SameLineCase> cases;
  cases.push_back({"plain", make_record("trace-1", "hello", "hi")});
  cases.push_back({"moving bodies", record_with_moving_bodies("trace-2")});
  {
    // Members the writer gives a record replace what the capture left there.
    json record = make_record("trace-3", "stale", "ok");
    record["sessionId"] = "session-old";
    record["turn"] = 99;
    record["costSnapshot"] = {{"version", 0}};
    cases.push_back({"stale writer members", record});
  }
  // Every member sorts after "costSnapshot": it opens the line.
  cases.push_back({"writer member first", {{"id", "trace-4"}, {"source", "codex"}, {"startedAtMs", 1767225600000}}});
  return cases;
}

// A record prepared by its build is stored byte for byte as the writer alone stores it: its
// lines (blocks moved, the writer's members at their places), its content blocks, the
// dashboard's cached list of the session and the events a listening dashboard hears.
TEST_F(PreparedLineTest, PreparedRecordsGiveTheWritersLinesListsAndEventsByteForByte) {
  store().prices = make_price_table(json::array({price_rule_at(2)}));
  auto events = store().live_events->subscribe();
  for (const SameLineCase &c : same_line_cases()) {
    SCOPED_TRACE(c.name);
    const std::string direct = std::string("direct ") + c.name;
    const std::string prepared = std::string("prepared ") + c.name;
    // Two records each: a new session, then (the dashboard having opened it) a session
    // whose list the cache holds.
    for (int turn = 0; turn < 2; ++turn) {
      ASSERT_TRUE(write(c.record, direct).ok());
      std::vector<ReadyRecord> group(1);
      group[0] = {prepared, c.record, std::nullopt};
      prepare_ready_record(group[0], store().prices);
      ASSERT_TRUE(group[0].prepared.has_value());
      ASSERT_TRUE(write_record_group(store(), group).ok());
      if (turn != 0) continue;
      for (const std::string &key : {direct, prepared})
        ASSERT_NO_FATAL_FAILURE(list_session_from_log(store(), log_for(key)));
    }
    ASSERT_TRUE(commit().ok());

    const std::string direct_id = session_id_for_key(direct);
    const std::string prepared_id = session_id_for_key(prepared);
    auto as_prepared = [&](const std::string &text) { return replaced_everywhere(text, direct_id, prepared_id); };
    const std::string expected = as_prepared(read_file(log_for(direct)));
    ASSERT_NE(expected.find(prepared_id), std::string::npos);
    EXPECT_EQ(read_file(log_for(prepared)), expected);

    auto listed = [&](const std::string &key) {
      auto it = store().summary_cache->entries.find(log_for(key));
      return it == store().summary_cache->entries.end() ? std::string() : it->second.summaries.dump();
    };
    EXPECT_NE(listed(direct), "");
    EXPECT_EQ(listed(prepared), as_prepared(listed(direct)));

    const std::vector<std::string> heard = trace_event_texts(events);
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[1], as_prepared(heard[0]));
    EXPECT_EQ(heard[3], as_prepared(heard[2]));

    // The blocks went to the session's own content store: each line reads back whole.
    for (const json &line : log_lines(log_for(prepared))) {
      auto hydrated = hydrate_trace_record(log_for(prepared), line);
      ASSERT_TRUE(hydrated.ok()) << hydrated.error();
      for (const char *name : {"request", "upstream", "response", "clientFirstPrompt"}) {
        EXPECT_EQ((*hydrated)[name], base::json_member_or_null(c.record, name)) << name;
      }
    }
  }
  const json moved = log_lines(log_for("prepared moving bodies"))[0];
  EXPECT_TRUE(moved.contains("_traceContent"));
}

// Prepared records of several shapes, written in groups where sessions take turns (the
// first group in its order, the second a session's records one after another), give
// each session's log byte for byte as the writer alone writes it, whatever line the
// reused line buffers held before; a record whose line is larger than a kept buffer among
// them. The writer gives the buffers back to the set.
TEST_F(PreparedLineTest, PreparedRecordsOfSessionsTakingTurnsGiveTheWritersLogs) {
  store().prices = make_price_table(json::array({price_rule_at(2)}));
  std::vector<SameLineCase> shapes = same_line_cases();
  json huge = make_record("trace-huge", "huge", "ok");
  huge["request"]["headers"]["x-padding"] = std::string(kKeptLineBufferBytes + 1000, 'x');
  shapes.push_back({"huge line", huge});
  while (record_line_buffers().kept() != 0) (void)record_line_buffers().take();
  const std::vector<std::string> sessions = {"turns-a", "turns-b", "turns-c"};
  int n = 0;
  for (int round = 0; round < 2; ++round) {
    std::vector<ReadyRecord> group;
    for (int i = 0; i < 11; ++i, ++n) {
      const json &record = shapes[static_cast<std::size_t>(n) % shapes.size()].record;
      const std::string &session = sessions[static_cast<std::size_t>(n) % sessions.size()];
      ASSERT_TRUE(write(record, "direct " + session).ok());
      group.push_back({"prepared " + session, record, std::nullopt});
      prepare_ready_record(group.back(), store().prices);
      ASSERT_TRUE(group.back().prepared.has_value());
    }
    ASSERT_TRUE(write_record_group(store(), group).ok());
  }
  ASSERT_TRUE(commit().ok());
  EXPECT_GT(record_line_buffers().kept(), 0u);
  for (const std::string &session : sessions) {
    SCOPED_TRACE(session);
    const std::string direct = "direct " + session;
    const std::string prepared = "prepared " + session;
    const std::string expected =
        replaced_everywhere(read_file(log_for(direct)), session_id_for_key(direct), session_id_for_key(prepared));
    EXPECT_EQ(ids_in_log(log_for(prepared)).size(), 7u + (session == "turns-a" ? 1u : 0u));
    EXPECT_EQ(read_file(log_for(prepared)), expected);
  }
  const std::string with_huge = read_file(log_for("prepared turns-b"));
  EXPECT_NE(with_huge.find("trace-huge"), std::string::npos);
  EXPECT_GT(with_huge.size(), kKeptLineBufferBytes);
}

// A record is priced with the table in force when it is written, from what the writer kept
// of its bodies: the line is the one the writer alone writes with that table.
TEST_F(PreparedLineTest, RecordPreparedBeforeTheTableChangedIsStoredAsTheWriterAloneStoresIt) {
  store().prices = make_price_table(json::array({price_rule_at(2)}));
  const json record = record_with_moving_bodies("trace-1");
  ReadyRecord ready{"prepared", record, std::nullopt};
  prepare_ready_record(ready, store().prices);
  ASSERT_TRUE(ready.prepared.has_value());
  // The new rule leaves cache storage unpriced for a body sent upstream that asks for caching.
  json rule = price_rule_at(5);
  rule["cacheStorageScope"] = "explicit";
  store().prices = make_price_table(json::array({rule}));
  std::vector<ReadyRecord> group;
  group.push_back(std::move(ready));
  ASSERT_TRUE(write_record_group(store(), group).ok());
  ASSERT_TRUE(write(record, "direct").ok());
  const std::string expected =
      replaced_everywhere(read_file(log_for("direct")), session_id_for_key("direct"), session_id_for_key("prepared"));
  EXPECT_NE(expected.find("\"input\":5"), std::string::npos);
  EXPECT_NE(expected.find("\"storageUnpriced\":true"), std::string::npos);
  EXPECT_EQ(read_file(log_for("prepared")), expected);
}

// A store that switched to usage only, or to no detail at all, after a record was prepared
// sums the record's usage as it sums a record it prepares nothing of, and writes no line.
TEST_F(PreparedLineTest, RecordPreparedBeforeTheStoreKeptUsageOnlyIsSummedAsAnyOther) {
  store().prices = make_price_table(json::array({price_rule_at(2)}));
  const json record = record_with_moving_bodies("trace-1");
  for (const bool no_budget : {false, true}) {
    SCOPED_TRACE(no_budget ? "no detail budget" : "usage only");
    ReadyRecord ready{"prepared", record, std::nullopt};
    prepare_ready_record(ready, store().prices);
    ASSERT_TRUE(ready.prepared.has_value());
    if (no_budget)
      store().detail_budget = 0;
    else
      store().usage_only = true;
    std::vector<ReadyRecord> group;
    group.push_back(std::move(ready));
    ASSERT_TRUE(write_record_group(store(), group).ok());
    ASSERT_TRUE(write(record, "direct").ok());
    const json summaries = testing::listed_usage_summaries(store());
    ASSERT_GE(summaries.size(), 2u);
    EXPECT_EQ(summaries[summaries.size() - 2], summaries.back());
    EXPECT_NE(summaries.back().dump().find("\"totalTokens\":1280"), std::string::npos);
    EXPECT_FALSE(fs::exists(log_for("prepared")));
    store().usage_only = false;
    store().detail_budget = 1ull << 40;
  }
}

// A prepared record whose line cannot be appended takes back the blocks it stored; the
// session's earlier blocks stay.
TEST_F(PreparedLineTest, PreparedRecordWhoseAppendFailsTakesBackItsBlocks) {
  ASSERT_TRUE(write(record_with_moving_bodies("trace-0"), "conv-a").ok());
  ASSERT_TRUE(commit().ok());
  const fs::path db = content_store_path(log_for("conv-a"));
  const std::string before = sqlite_shell(db, "SELECT hash FROM content ORDER BY hash;");
  ASSERT_FALSE(before.empty());
  const std::size_t limit = fs::file_size(log_for("conv-a")) + (64 << 10);
  json record = record_with_moving_bodies("trace-big");
  record["request"]["body"]["instructions"] = std::string(30000, 'n');
  record["request"]["headers"]["x-padding"] = std::string(limit, 'x');
  std::vector<ReadyRecord> records;
  records.push_back({"conv-a", std::move(record), std::nullopt});
  prepare_ready_record(records[0], store().prices);
  ASSERT_TRUE(records[0].prepared.has_value());
  EXPECT_FALSE(records[0].prepared->blocks.empty()) << "the new instructions leave the line";
  const json report = report_of_group_under_size_limit(store(), records, limit, [&](const Status &) {
    return json{{"lost", store().lost_records}};
  });
  EXPECT_EQ(report["lost"], 1);
  EXPECT_EQ(ids_in_log(log_for("conv-a")), std::vector<std::string>{"trace-0"});
  EXPECT_EQ(sqlite_shell(db, "SELECT hash FROM content ORDER BY hash;"), before);
}

// A lean record carries only what its usage summary reads, and its build does nothing more
// for it than before.
TEST_F(StorageWriterTest, LeanRecordIsNotPreparedAhead) {
  json lean = {{kLeanRecordMember, true},
               {"startedAtMs", 1767225600000},
               {"request", {{"model", "gpt-test"}, {"headers", {{"x-api-key", "sk-b"}}}}}};
  ReadyRecord ready{"conv-1", lean, std::nullopt};
  prepare_ready_record(ready, store().prices);
  EXPECT_FALSE(ready.prepared.has_value());
  EXPECT_EQ(ready.record, lean);
}

}  // namespace
}  // namespace tessary::trace
