#include "trace/index/trace_index_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/index/trace_index_budget.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace/writer/write_lease.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class TraceIndexCacheTest : public testing::TraceStoreTest {
 protected:
  void write(const std::string &id, const std::string &key, std::size_t prompt_size = 10) {
    Status written = write_record_with_lease(store(), make_record(id, std::string(prompt_size, 'p'), "ok"), key);
    ASSERT_TRUE(written.ok()) << written.error();
  }
  // A history of sessions and usage-only summaries, left whole in index.json by the
  // release of the lease: `written` sessions written by the writer, and `listed` more
  // listed as a long history left them (more than the list keeps in memory).
  void make_history(int written, int summaries, int listed = 0) {
    for (int n = 0; n < written; ++n) write("t" + std::to_string(n), "conv-" + std::to_string(n));
    for (int n = 0; n < listed; ++n) {
      const std::string id = "session-" + base::sha256_hex("listed-" + std::to_string(n)).substr(0, 24);
      store().sessions.push_back({{"id", id},
                                  {"jsonlPath", (root() / (id + ".jsonl")).string()},
                                  {"updatedAt", "2026-01-01T00:00:00.000Z"},
                                  {"source", "codex"},
                                  {"clientConversationKey", "listed-" + std::to_string(n)},
                                  {"firstPrompt", std::string(10, 'p') + std::to_string(n)},
                                  {"traceCount", 1}});
    }
    for (int n = 0; n < summaries; ++n)
      summarize_usage(store(), {{"source", "codex"}, {"totalTokens", n}, {"usageByModel", json::object()}});
    ASSERT_TRUE(commit().ok());
    ASSERT_TRUE(save_trace_index(store()).ok());
    release_trace_write_lease(store());
  }
  fs::path cache() { return home() / kTraceIndexCacheName; }
  // A store of the root loaded as the application loads it (without taking the lease).
  TraceStoreHandle load() {
    auto loaded = load_trace_index(root(), 1ull << 40, true, home());
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    if (!loaded.ok()) return nullptr;
    EXPECT_TRUE(wait_for_usage_refresh(**loaded, std::chrono::minutes(1)));
    return *loaded;
  }
  static json memory_of(const TraceStore &loaded) {
    json index = loaded.index;
    index["sessions"] = loaded.sessions.to_json();
    index["usageOnly"]["summaries"] = testing::listed_usage_summaries(loaded);
    return index;
  }
  // Rewrites index.json in place with `text` (of the same size), keeping its
  // identity: what only a reader of the file notices.
  void rewrite_index_in_place(const std::string &text) {
    const fs::path index = root() / "index.json";
    struct stat before {};
    ASSERT_EQ(::stat(index.c_str(), &before), 0);
    int fd = ::open(index.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
};

// A start takes the index from the cache the last release left, without parsing
// index.json: a store taken from it holds what index.json says, to the byte.
TEST_F(TraceIndexCacheTest, StartTakesTheIndexFromTheCacheTheReleaseLeft) {
  make_history(3, 3000, 1100);
  ASSERT_TRUE(fs::exists(cache())) << "the release left no cache";
  const std::string text = read_file(root() / "index.json");
  TraceStoreHandle cached = load();
  ASSERT_TRUE(cached);
  // The same store read from index.json alone.
  fs::rename(cache(), home() / "kept.cache");
  TraceStoreHandle parsed = load();
  ASSERT_TRUE(parsed);
  fs::rename(home() / "kept.cache", cache());
  {
    std::lock_guard a(cached->mutex);
    std::lock_guard b(parsed->mutex);
    EXPECT_EQ(memory_of(cached->store), memory_of(parsed->store));
    EXPECT_EQ(cached->store.sessions.size(), 1103u);
    EXPECT_EQ(cached->store.sessions.total_trace_count(), 1103u);
    EXPECT_EQ(cached->store.last_index_digest, parsed->store.last_index_digest);
    EXPECT_EQ(cached->store.last_index_file, parsed->store.last_index_file);
    EXPECT_GT(cached->store.sessions.packed_count(), 0u);
  }
  // The cache is what was read: index.json changed in place behind its identity is not.
  std::string altered = text;
  const std::size_t prompt = altered.find(std::string(10, 'p'));
  ASSERT_NE(prompt, std::string::npos);
  altered.replace(prompt, 10, std::string(10, 'q'));
  rewrite_index_in_place(altered);
  TraceStoreHandle again = load();
  ASSERT_TRUE(again);
  std::lock_guard lock(again->mutex);
  EXPECT_EQ(again->store.sessions.text(0).find(std::string(10, 'q')), std::string::npos)
      << "index.json was parsed although the cache described it";
}

// A store taken from the cache goes on as one read from index.json: usage-only
// summaries added since are folded into index.json in place (the same file, written
// from where its summaries end), which needs the digest of the text up to there that
// the cache kept; another store then reads everything.
TEST_F(TraceIndexCacheTest, StoreTakenFromTheCacheFoldsNewSummariesInPlace) {
  make_history(2, 500, 20);
  handle_.reset();
  open_store();  // taken from the cache, with the lease
  struct stat before {};
  ASSERT_EQ(::stat((root() / "index.json").c_str(), &before), 0);
  for (int n = 0; n < 10; ++n)
    summarize_usage(store(), {{"source", "claude"}, {"totalTokens", 1000 + n}, {"usageByModel", json::object()}});
  note_usage_written(store());
  ASSERT_TRUE(commit().ok());
  ASSERT_TRUE(save_whole_index(store()).ok());
  EXPECT_FALSE(fs::exists(root() / "index.log"));
  struct stat after {};
  ASSERT_EQ(::stat((root() / "index.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "index.json was written whole, not folded in place";
  const json expected = index_in_memory();
  fs::remove(cache());
  json stored = stored_index();
  EXPECT_EQ(stored["sessions"], expected["sessions"]);
  ASSERT_EQ(stored["usageOnly"]["summaries"].size(), 510u);
  EXPECT_EQ(stored["usageOnly"]["summaries"][509]["totalTokens"], 1009);
}

// A cache that does not describe index.json as it now is, or whose bytes do not hold
// together, is passed over: the store reads index.json (and its change log).
TEST_F(TraceIndexCacheTest, CacheIsPassedOverUnlessItDescribesIndexJsonAsItIs) {
  make_history(3, 5);
  const std::string good = read_file(cache());
  json expected;
  {
    TraceStoreHandle loaded = load();
    std::lock_guard lock(loaded->mutex);
    expected = memory_of(loaded->store);
  }
  // Damaged bytes: the index read from its file is the same.
  for (std::size_t at : {good.size() / 3, good.size() / 2, good.size() - 40}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x21);
    write_file(cache(), bad);
    TraceStoreHandle loaded = load();
    std::lock_guard lock(loaded->mutex);
    EXPECT_EQ(memory_of(loaded->store), expected) << at;
  }
  write_file(cache(), good);
  // A writer that committed a new session to the change log, and was never released
  // (killed): index.json is the file the cache describes, yet the log says more.
  handle_.reset();
  open_store();
  write("later", "conv-later");
  ASSERT_TRUE(commit().ok());
  ASSERT_TRUE(fs::exists(root() / "index.log"));
  {
    TraceStoreHandle loaded = load();
    std::lock_guard lock(loaded->mutex);
    EXPECT_EQ(loaded->store.sessions.size(), 4u) << "the cache stood in for index.json and its log";
  }
  // Written whole anew (another file): read as it is.
  ASSERT_TRUE(save_trace_index(store()).ok());
  {
    TraceStoreHandle loaded = load();
    std::lock_guard lock(loaded->mutex);
    EXPECT_EQ(loaded->store.sessions.size(), 4u);
  }
  // Another trace root's cache is not this one's.
  auto elsewhere = load_trace_index(dir("other-traces"), 1ull << 40, true, home());
  ASSERT_TRUE(elsewhere.ok());
  std::lock_guard lock((*elsewhere)->mutex);
  EXPECT_EQ((*elsewhere)->store.sessions.size(), 0u);
}

// The size of the sessions' files comes with the cache while nothing was created,
// removed or renamed in the trace root since, and holds across the next lease: the
// first status after a start does not list the root. A lease that changed nothing but
// the root's own times leaves the cache's index part as it was: only the size is
// written again, in place.
TEST_F(TraceIndexCacheTest, SessionFilesSizeComesWithTheCacheWhileTheRootIsUnchanged) {
  make_history(4, 0);
  const std::uint64_t size = session_files_size(root());
  auto cache_file = [&]() {
    struct stat st {};
    EXPECT_EQ(::stat(cache().c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_size);
  };
  const auto written = cache_file();
  for (int lease = 0; lease < 2; ++lease) {
    TraceStoreHandle loaded = load();
    std::lock_guard lock(loaded->mutex);
    ASSERT_EQ(loaded->store.root_bytes, std::optional(size)) << lease;
    ASSERT_TRUE(take_store_write_lease(loaded->store).ok());
    EXPECT_EQ(loaded->store.root_bytes, std::optional(size)) << "the lease dropped a size that still held";
    release_trace_write_lease(loaded->store);
    EXPECT_EQ(cache_file(), written) << "the whole cache was written again for a lease that changed nothing";
  }
  // A file of a session made behind the store's back: the size is counted again.
  write_file(root() / "session-0123456789abcdef01234567.jsonl", std::string(1000, 'x'));
  TraceStoreHandle loaded = load();
  std::lock_guard lock(loaded->mutex);
  EXPECT_FALSE(loaded->store.root_bytes) << "a size from before the root changed";
  EXPECT_EQ(trace_root_bytes(loaded->store), size + 1000);
}

}  // namespace
}  // namespace tessary::trace
