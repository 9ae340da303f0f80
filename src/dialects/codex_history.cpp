/*
 * Rebuilds a thread's context from its rollout file, a sequence of JSON lines. The state databases
 * give the file's path, which must lie in a managed directory, and its first record must name the
 * thread. The compaction with the wanted key is then found by a scan or through a small
 * process-wide cache of positions, and the records from there on are replayed. Reads are bounded
 * by the file length noted after opening, and a length that has changed by the end fails the
 * restore.
 */
#include "dialects/codex_history.hpp"

#include <fcntl.h>

#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <ext/stdio_filebuf.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "dialects/continuation_items.hpp"
#include "dialects/dialects_messages.hpp"
#include "store/state_files.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxThreadIdBytes = 128;
constexpr std::size_t kPositionCacheEntries = 32;

// Reads one line from `in`, consuming at most `budget` bytes; `consumed` grows by the
// bytes taken. Running out of budget inside a line counts as the end of the file.
Result<bool> read_line_limited(std::streambuf &in, std::string &buffer, std::uint64_t &budget,
                               std::uint64_t &consumed) {
  buffer.clear();
  // Tells a clean end, with no byte read, from an end inside a line.
  bool any = false;
  bool overlong = false;
  while (budget > 0) {
    const int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    --budget;
    ++consumed;
    any = true;
    if (!overlong) {
      // The limit includes the line feed. The rest of an overlong line is still consumed, so the
      // offset of the next line stays right. A normal line holds at least its line feed, which
      // makes an empty buffer on success a clear sign of an overlong one.
      if (buffer.size() + 1 > kMaxRolloutLineBytes) {
        overlong = true;
        buffer.clear();
        buffer.shrink_to_fit();
      } else {
        buffer.push_back(static_cast<char>(c));
      }
    }
    if (c == '\n') return true;
  }
  if (!any) return false;
  buffer.clear();
  // The last bytes had no line feed, as when a record is still being written; half a record is not
  // handed out.
  return fail(std::string(kHistoryIncomplete));
}

struct FileStamp {
  std::uint64_t length = 0;
  fs::file_time_type modified;
  bool operator==(const FileStamp &) const = default;
};

// Gives nothing if either the size or the time cannot be read, so a partial stamp is not compared.
std::optional<FileStamp> stamp_of(const fs::path &path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.length = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  stamp.modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return stamp;
}

// Where in a rollout file the compaction of a key starts; valid while the file keeps
// its length and modification time.
struct CachedPosition {
  fs::path path;
  FileStamp stamp;
  std::string key;
  // Empty when a scan found no compaction for the key; that result is cached as well.
  std::optional<std::uint64_t> offset;
};

// Guards g_positions, which all restores in the process share.
std::mutex g_position_mutex;
std::deque<CachedPosition> g_positions;

// The outer optional says whether the cache knows the answer, the inner one is the answer. An
// outer value holding an empty inner one means the file was scanned and the key is not in it.
std::optional<std::optional<std::uint64_t>> cached_position(const fs::path &path, const FileStamp &stamp,
                                                            std::string_view key) {
  std::lock_guard lock(g_position_mutex);
  for (const auto &entry : g_positions) {
    if (entry.path == path && entry.stamp == stamp && entry.key == key) return entry.offset;
  }
  return std::nullopt;
}

void remember_position(CachedPosition entry) {
  std::lock_guard lock(g_position_mutex);
  // The oldest entry goes first, however recently it was used. Entries for an outdated stamp no
  // longer match and stay until they are pushed out this way.
  if (g_positions.size() >= kPositionCacheEntries) g_positions.pop_front();
  g_positions.push_back(std::move(entry));
}

struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
  void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};

// The rollout paths one state database lists for the thread; nothing when the
// database cannot be opened or read.
std::optional<std::vector<std::string>> rollout_paths_in(const fs::path &db_path, std::string_view thread_id) {
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite usually returns a handle even when opening fails, so it is owned before the result is
  // checked; closing a null handle does nothing.
  std::unique_ptr<sqlite3, SqliteClose> db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  // Waits up to 50 ms for a lock held by another process before the query gives up.
  sqlite3_busy_timeout(db.get(), 50);
  sqlite3_stmt *raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT rollout_path FROM threads WHERE id = ?1", -1, &raw_stmt, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  // Declared after the database handle, so it is finalized before the connection closes.
  std::unique_ptr<sqlite3_stmt, StatementFinalize> stmt(raw_stmt);
  // The length is passed because the view need not end in a null byte. The caller has limited the
  // id to 128 bytes, so the cast cannot overflow.
  sqlite3_bind_text(stmt.get(), 1, thread_id.data(), static_cast<int>(thread_id.size()), SQLITE_TRANSIENT);
  std::vector<std::string> paths;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    // An error in the middle of the rows discards the paths read so far rather than returning part
    // of them.
    if (step != SQLITE_ROW) return std::nullopt;
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
    if (text != nullptr) paths.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
  }
  return paths;
}

// The thread's rollout path from every state database of the Codex home.
Result<std::optional<fs::path>> find_rollout_path(const fs::path &codex_home, std::string_view thread_id) {
  // A set, so two databases that list the same path count as one; two different paths make the
  // index ambiguous.
  std::set<std::string> found;
  std::error_code ec;
  // A home directory that cannot be opened leaves the loop unentered, and the thread is reported
  // as unknown rather than as an error.
  for (fs::directory_iterator it(codex_home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("state_") || !name.ends_with(".sqlite")) continue;
    std::error_code status_ec;
    // The status is that of the entry itself, so a symbolic link to a database is skipped.
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    // A database that cannot be read is passed over; the others may still list the thread.
    if (auto paths = rollout_paths_in(it->path(), thread_id)) found.insert(paths->begin(), paths->end());
  }
  if (found.empty()) return std::optional<fs::path>{};
  if (found.size() > 1) return fail(std::string(kHistoryIndexAmbiguous));
  return std::optional<fs::path>(fs::path(*found.begin()));
}

// The path comes from a database row, so it is accepted only in canonical form and below one of
// the two session directories. The home is resolved first so that both sides of the comparison are
// written the same way.
bool rollout_path_is_managed(const fs::path &codex_home, const fs::path &rollout) {
  auto canonical = store::path_is_canonical(rollout);
  if (!canonical.ok() || !canonical.value()) return false;
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(codex_home, ec);
  if (ec) return false;
  return base::path_lies_under(rollout, home / "sessions") ||
         base::path_lies_under(rollout, home / "archived_sessions");
}

bool replacement_holds_key(const json &payload, std::string_view key) {
  const auto history = payload.find("replacement_history");
  if (history == payload.end() || !history->is_array()) return false;
  for (const auto &item : *history) {
    const std::string opaque = std::string(base::json_text_member(item, "encrypted_content"));
    // Without this test, an item lacking the member would be hashed as empty text and compared
    // with the key.
    if (item.is_object() && item.contains("encrypted_content") && item["encrypted_content"].is_string() &&
        base::sha256_hex(opaque) == key) {
      return true;
    }
  }
  return false;
}

// Offset of the first "compacted" record whose replacement history carries the key.
Result<std::optional<std::uint64_t>> scan_for_checkpoint(std::streambuf &in, std::uint64_t start, std::uint64_t length,
                                                         std::string_view key) {
  // Counting from the start position makes line_start an absolute file offset. The stream must
  // already stand at that position: after a first record of 300 bytes, the second one is reported
  // at 300.
  std::uint64_t consumed = start;
  std::uint64_t budget = length - start;
  std::string line;
  for (;;) {
    const std::uint64_t line_start = consumed;
    TSY_ASSIGN_OR_RETURN(auto read, read_line_limited(in, line, budget, consumed));
    if (!read) return std::optional<std::uint64_t>{};
    auto record = base::try_parse_json(line);
    // Broken or overlong lines are passed over while searching; rebuild_context fails on them,
    // because there a lost record would leave a gap.
    if (!record || !record->is_object() || base::json_text_member(*record, "type") != "compacted") continue;
    const auto payload = record->find("payload");
    if (payload != record->end() && payload->is_object() && replacement_holds_key(*payload, key)) {
      return std::optional<std::uint64_t>(line_start);
    }
  }
}

std::size_t serialized_size(const std::vector<json> &items) {
  std::size_t total = 0;
  for (const auto &item : items) total += base::wire_json(item).size();
  return total;
}

// Rebuilds the context from the compaction at the stream's position to `budget` bytes on.
Result<std::vector<json>> rebuild_context(std::streambuf &in, std::uint64_t budget) {
  std::vector<json> context;
  std::size_t total = 0;
  std::uint64_t consumed = 0;
  std::string line;
  for (;;) {
    TSY_ASSIGN_OR_RETURN(auto read, read_line_limited(in, line, budget, consumed));
    if (!read) break;
    // An empty buffer marks a line over the record limit.
    if (line.empty()) return fail(std::string(kHistoryRecordTooLarge));
    auto record = base::try_parse_json(line);
    if (!record || !record->is_object()) return fail(std::string(kHistoryRecordBroken));
    const std::string type = std::string(base::json_text_member(*record, "type"));
    const json payload = record->value("payload", json());
    if (type == "compacted") {
      TSY_ASSIGN_OR_RETURN(auto replacement, codex_replacement_history(payload));
      // A later compaction stands for everything before it, so both the context and its size start
      // again. A history of three items, five more and then a compaction to two leaves two.
      context = std::move(replacement);
      total = serialized_size(context);
    } else if (type == "response_item") {
      // One record can yield several items, because local checkpoints are expanded.
      TSY_ASSIGN_OR_RETURN(auto items, dialects::find_local_checkpoint(payload));
      for (auto &item : items.items) {
        // Measured before the item is moved away.
        total += base::wire_json(item).size();
        context.push_back(std::move(item));
      }
    }
    // Checked after each record, so the context exceeds the limit by at most what one record adds
    // before the restore fails.
    if (total > kMaxRestoredContextBytes) return fail(std::string(kHistoryContextTooLarge));
  }
  for (auto &item : context) {
    if (item.is_object()) item.erase("id");
  }
  return context;
}

}  // namespace

Result<bool> read_rollout_line(std::istream &in, std::string &buffer) {
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t consumed = 0;
  // Reading goes straight to the stream buffer, so the end-of-file and failure flags of the stream
  // are not updated; callers must go by the result.
  if (in.rdbuf() == nullptr) return false;
  return read_line_limited(*in.rdbuf(), buffer, budget, consumed);
}

Result<std::vector<json>> codex_replacement_history(const json &payload) {
  const auto history = payload.is_object() ? payload.find("replacement_history") : payload.end();
  // An array wins even when it is empty; the message is used only if there is no such array.
  if (payload.is_object() && history != payload.end() && history->is_array()) {
    TSY_ASSIGN_OR_RETURN(auto sanitized, dialects::find_local_checkpoint(*history));
    return std::move(sanitized.items);
  }
  const auto message = payload.is_object() ? payload.find("message") : payload.end();
  if (payload.is_object() && message != payload.end() && message->is_string()) {
    return std::vector<json>{json{{"role", "user"}, {"content", *message}}};
  }
  // A payload with neither form gives an empty context, not an error.
  return std::vector<json>{};
}

Result<std::optional<CodexConversation>> restore_codex_conversation_context(const fs::path &codex_home,
                                                                            std::string_view thread_id,
                                                                            std::string_view checkpoint_key,
                                                                            bool want_context) {
  using Answer = std::optional<CodexConversation>;
  // An empty or overlong id counts as an unknown thread, and no database is opened for it.
  if (thread_id.empty() || thread_id.size() > kMaxThreadIdBytes) return Answer{};
  TSY_ASSIGN_OR_RETURN(auto rollout, find_rollout_path(codex_home, thread_id));
  if (!rollout) return Answer{};
  const fs::path path = *rollout;
  if (!rollout_path_is_managed(codex_home, path)) return fail(std::string(kHistoryPathOutside));

  // Its descriptor is not inherited by a program started meanwhile.
  __gnu_cxx::stdio_filebuf<char> file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), std::ios::in | std::ios::binary);
  // This length bounds the reads that follow, so records appended from now on are not replayed.
  const auto opened = stamp_of(path);
  if (!file.is_open() || !opened) return fail(std::string(kHistoryMetaBroken));
  std::streambuf &in = file;
  std::uint64_t budget = opened->length;
  std::uint64_t consumed = 0;
  std::string line;
  TSY_ASSIGN_OR_RETURN(auto first, read_line_limited(in, line, budget, consumed));
  const auto meta = first ? base::try_parse_json(line) : std::nullopt;
  // The index may point at a file of another thread, so the file itself has to confirm the id.
  if (!meta || base::json_text_member(*meta, "type") != "session_meta" ||
      base::json_text_member(meta->value("payload", json()), "id") != thread_id) {
    return fail(std::string(kHistoryMetaBroken));
  }
  CodexConversation conversation;
  // The constant operator[] needs the member to exist. It does, because the id found inside the
  // payload has just matched a thread id that is not empty.
  conversation.model_provider = base::json_text_member((*meta)["payload"], "model_provider");
  // A caller that wants just the provider stops here, and its checkpoint key is not looked at.
  if (!want_context) return Answer(std::move(conversation));

  std::optional<std::uint64_t> offset;
  if (auto cached = cached_position(path, *opened, checkpoint_key)) {
    offset = *cached;
  } else {
    // The stream stands just after the first record, at the offset held in consumed, as the scan
    // requires.
    TSY_ASSIGN_OR_RETURN(auto scanned, scan_for_checkpoint(in, consumed, opened->length, checkpoint_key));
    offset = scanned;
    // A scan without a match is remembered too, which spares reading an unchanged file again.
    remember_position(CachedPosition{path, *opened, std::string(checkpoint_key), offset});
  }
  if (!offset) return Answer{};

  const auto at = static_cast<std::streamoff>(*offset);
  // The scan has read past the record, while a cached position has left the stream just after the
  // first line, so both need an absolute seek.
  if (file.pubseekpos(at, std::ios::in) != std::streampos(at)) return fail(std::string(kHistoryRecordBroken));
  // With a length of 10000 and an offset of 4000, at most 6000 bytes are replayed.
  TSY_ASSIGN_OR_RETURN(auto context, rebuild_context(in, opened->length - *offset));
  const auto after = stamp_of(path);
  // A file that grew or shrank during the replay may have given a mixed state, so the rebuilt
  // context is discarded.
  if (!after || after->length != opened->length) return fail(std::string(kHistoryChanging));
  conversation.context = std::move(context);
  return Answer(std::move(conversation));
}

Result<std::optional<CodexConversation>> codex_checkpoint_for_session(const fs::path &codex_home,
                                                                      std::string_view thread_id,
                                                                      std::string_view encrypted_content,
                                                                      bool want_context) {
  // Rollout items are matched by the hash of their opaque text, so the text is hashed the same way
  // here.
  return restore_codex_conversation_context(codex_home, thread_id, base::sha256_hex(encrypted_content), want_context);
}

}  // namespace tessary::dialects
