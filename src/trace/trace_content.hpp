#pragma once
// The per-session content store: large bodies of trace records, moved out of the
// session log line into `session-<id>.content.sqlite` beside it.
//
// Format, fixed: one table
//   content (hash TEXT PRIMARY KEY, bytes INTEGER NOT NULL, zstd BLOB NOT NULL)
//   WITHOUT ROWID; user_version 1; journal_mode DELETE; synchronous FULL.
// A block is the compact JSON text of one moved value; "hash" is its lowercase SHA-256,
// "bytes" its length and "zstd" one zstd frame at level 3. The log line keeps
// "_traceContent": {"version": 1, "refs": {JSON pointer: hash}}, and each referenced
// place holds null. The file is created by us (mode 600, exclusively), never by SQLite,
// and is never opened through a symbolic link.
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"

struct sqlite3;

namespace tessary::trace {

// Values whose JSON text reaches this many bytes leave the log line.
inline constexpr std::size_t kContentBlockThreshold = 1024;
// A single block above this size is refused.
inline constexpr std::size_t kContentBlockLimit = 268435456;

struct SqliteCloser {
  void operator()(sqlite3 *db) const;
};
using ContentStore = std::unique_ptr<sqlite3, SqliteCloser>;

// One value moved out of a line: its hash and its compact JSON text.
struct ContentBlock {
  std::string hash;
  std::string text;
};

// The record members searched for movable values, in order.
const std::vector<std::string> &trace_body_pointers();

// "<dir>/session-x.jsonl" -> "<dir>/session-x.content.sqlite".
std::filesystem::path content_store_path(const std::filesystem::path &log_path);
// Nothing at the path, or a regular file (a symbolic link is not followed).
Status check_content_store_file(const std::filesystem::path &path);
// The log, its content store and the store's -journal, -wal and -shm companions,
// each checked with `check_content_store_file`.
Result<std::vector<std::filesystem::path>> session_file_set(const std::filesystem::path &log_path);
Result<ContentStore> open_content_store(const std::filesystem::path &log_path, bool create);
// Moves the large parts of `value` (which stands at `pointer` in the record) into
// `blocks`, recording where they stood in `refs`. Whole values are moved as one block.
Status externalize_trace_bodies(nlohmann::json &value, const std::string &pointer, bool whole,
                                nlohmann::json &refs, std::vector<ContentBlock> &blocks);
// Stores the blocks (deduplicated by hash) in one transaction, creating the store
// when it does not exist yet.
Status store_content_blocks(const std::filesystem::path &log_path,
                            const std::vector<ContentBlock> &blocks);
// The full record of a stored line; each block is checked against its hash.
Result<nlohmann::json> hydrate_trace_record(const std::filesystem::path &log_path,
                                            const nlohmann::json &line);
// Removes the content store and its companions; missing files are fine.
Status remove_content_store(const std::filesystem::path &log_path);

// RFC 6901 escaping of one member name ("~" -> "~0", "/" -> "~1").
std::string escape_pointer_token(const std::string &name);

}  // namespace tessary::trace
