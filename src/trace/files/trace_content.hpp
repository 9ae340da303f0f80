#pragma once
// The per-session content store: large bodies of trace records, moved out of the
// session log line into `session-<id>.content.sqlite` beside it.
//
// Format, fixed: one table
//   content (hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL, zstd BLOB NOT NULL)
//   WITHOUT ROWID; user_version 1.
// A block is the compact JSON text of one moved value; "hash" is its lowercase SHA-256,
// "bytes" its length and "zstd" one zstd frame at level 3. The log line keeps
// "_traceContent": {"version": 1, "refs": {JSON pointer: hash}}, and each referenced
// place holds null. The file is created by us (mode 600, exclusively), never by SQLite,
// and is never opened through a symbolic link.
//
// A new store is one write of a template (the creation script's result, made once per
// process in memory and marked for write-ahead logging): no sync. The writer's connection
// runs in WAL mode with synchronous=OFF; readers never block it nor it them. A commit is
// whole after a kill (frames carry checksums) and is not synchronised by itself: the
// trace writer journals a record's new blocks before it writes them and makes a group
// durable with one sync of the journal (trace_commit.hpp); a power cut that takes blocks
// back is undone by replaying the journal. The store stays consistent across a power cut
// by syncing the log before a checkpoint and the database after it: the writer
// checkpoints only once a journal trim synced the log, and syncs the database before the
// log starts again or the connection closes. Every connection waits up to
// `kContentBusyTimeout` for a lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/file_io.hpp"

struct sqlite3;

namespace tessary::trace {

// Values whose JSON text reaches this many bytes leave the log line.
inline constexpr std::size_t kContentBlockThreshold = 1024;
// A single block above this size is refused.
inline constexpr std::size_t kContentBlockLimit = 268435456;
// How long a connection waits for a lock another connection holds.
inline constexpr int kContentBusyTimeoutMs = 5000;

struct SqliteCloser {
  void operator()(sqlite3 *db) const;
};
using ContentStore = std::unique_ptr<sqlite3, SqliteCloser>;

// One value moved out of a line: its hash and its compact JSON text. The text is left
// empty when the hash came from `RecentContentBlocks`; it is written from `source` only
// if the store turns out not to hold the block yet.
struct ContentBlock {
  std::string hash;
  std::string text;
  // The value the text was serialised from, when a record's body was moved here: a
  // later body identical to it (a response forwarded as it came) takes the same hash
  // without being serialised and hashed again.
  nlohmann::json source;
};

// Values moved out of recent records, with their hashes. A client sends the
// conversation so far again with every request, so most of a request body was moved
// before: a value found here takes its hash without being serialised and hashed again.
// A hash depends on the value alone, so an entry is never stale, whatever store it came
// from; the oldest entries go when the bound is reached. Safe to share between threads.
class RecentContentBlocks {
 public:
  // The hash of a remembered value identical to `value`.
  std::optional<std::string> find(const nlohmann::json &value);
  // Remembers the blocks whose text was written (the others are remembered already).
  void remember(std::vector<ContentBlock> &blocks);

 private:
  struct Entry {
    nlohmann::json value;
    std::string hash;
    std::size_t bytes = 0;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // most recently used last
  std::size_t bytes_ = 0;
};

// The record members searched for movable values, in order.
const std::vector<std::string> &trace_body_pointers();

// "<dir>/session-x.jsonl" -> "<dir>/session-x.content.sqlite".
std::filesystem::path content_store_path(const std::filesystem::path &log_path);
// The store's -journal, -wal and -shm companions.
std::vector<std::filesystem::path> content_store_companions(const std::filesystem::path &store);
// Nothing at the path, or a regular file (a symbolic link is not followed).
Status check_content_store_file(const std::filesystem::path &path);
// The log, its content store and the store's -journal, -wal and -shm companions,
// each checked with `check_content_store_file`.
Result<std::vector<std::filesystem::path>> session_file_set(const std::filesystem::path &log_path);
// Without `create` a read-only connection; with it the writer's connection (the store
// created when missing), in write-ahead-log mode without a sync per commit.
Result<ContentStore> open_content_store(const std::filesystem::path &log_path, bool create);
// Moves the large parts of `value` (which stands at `pointer` in the record) into
// `blocks`, recording where they stood in `refs`. Whole values are moved as one block.
// With `recent`, a value remembered there is moved without its text.
Status externalize_trace_bodies(nlohmann::json &value, const std::string &pointer, bool whole, nlohmann::json &refs,
                                std::vector<ContentBlock> &blocks, RecentContentBlocks *recent = nullptr);
// `externalize_trace_bodies` at each of the record's body places (`trace_body_pointers`)
// that it has. Reads nothing but the record: any thread may run it on a record of its own.
Status externalize_record_bodies(nlohmann::json &record, nlohmann::json &refs, std::vector<ContentBlock> &blocks,
                                 RecentContentBlocks *recent);
// A block as the store keeps it: its hash, the length of its text and its zstd frame.
struct StoredContentBlock {
  std::string hash;
  std::uint64_t bytes = 0;
  std::string frame;
};

// Stores the blocks (deduplicated by hash) in one transaction through the writer's
// connection; answers the hashes that were not there before. With `stored`, each block
// that was new is added there as the store keeps it.
Result<std::vector<std::string>> store_content_blocks(sqlite3 *db, const std::vector<ContentBlock> &blocks,
                                                      std::vector<StoredContentBlock> *stored = nullptr);
// Puts blocks given as the store keeps them into the store in one transaction; a block
// already there stays as it is.
Status put_stored_blocks(sqlite3 *db, const std::vector<const StoredContentBlock *> &blocks);
// The same through a connection of its own, creating the store when it does not exist.
Status store_content_blocks(const std::filesystem::path &log_path, const std::vector<ContentBlock> &blocks);
// Removes the blocks a record stored when its line could not be written after all.
Status remove_content_blocks(sqlite3 *db, const std::vector<std::string> &hashes);
// Removes every block whose hash is not in `referenced` (blocks of writes whose line
// never reached the log) and gives the space back; answers how many went.
Result<std::uint64_t> sweep_unreferenced_blocks(sqlite3 *db, const std::vector<std::string> &referenced);
// Makes the writer connection's committed blocks durable by itself: a checkpoint that
// synchronises the log before and the database after copying.
Status sync_content_store(sqlite3 *db);
// Synchronises the writer connection's files through its own handles, without a
// checkpoint: the log (a log created since the last sync with its directory entry) and,
// with `database`, the database file (after a copy from the log, or when the file is
// new). A store left in rollback mode has no log to sync: its commits sync themselves.
Status sync_content_store_files(sqlite3 *db, bool database);
// The writer connection's files a sync of its commits covers, each opened by path with
// a descriptor of its own (a sync on another thread is not cut short when the
// connection closes): the log (none in rollback mode) and, with `database`, the
// database file.
Result<std::vector<platform::UniqueFd>> content_store_sync_files(sqlite3 *db, bool database);
// Copies the writer connection's log into the database without synchronising either.
// Only right after a sync (the log on stable storage); the pages it wrote need a sync
// before the connection writes again or closes. Answers whether the whole log was copied.
Result<bool> checkpoint_without_sync(sqlite3 *db);
// Lets the connection's close copy and remove its log (after `checkpoint_without_sync`
// and a sync): without this a writer connection closes leaving its log in place.
void allow_checkpoint_on_close(sqlite3 *db);
// Bytes of the session's content store with its companions, as `session_files_size` counts
// them (0 for files that do not exist).
std::uint64_t content_store_bytes(const std::filesystem::path &log_path);
// The failure only says that another connection held the store longer than the busy
// timeout; a later write may well succeed.
bool is_busy_failure(const std::string &message);
// The full record of a stored line; each block is checked against its hash.
Result<nlohmann::json> hydrate_trace_record(const std::filesystem::path &log_path, const nlohmann::json &line);
// Removes the content store and its companions; missing files are fine.
Status remove_content_store(const std::filesystem::path &log_path);

// RFC 6901 escaping of one member name ("~" -> "~0", "/" -> "~1").
std::string escape_pointer_token(const std::string &name);

}  // namespace tessary::trace
