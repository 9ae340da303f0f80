#include "trace/files/trace_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zstd.h>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/full_sync.hpp"
#include "trace/files/content_store_image.hpp"
#include "trace/files/trace_index_text.hpp"
#include "trace/record/trace_messages.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kZstdLevel = 3;
constexpr std::size_t kKeptFrameBuffer = std::size_t{1} << 20;
const char *const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

struct StatementCloser {
  void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

std::string sqlite_error(sqlite3 *db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Result<Statement> prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db));
  }
  return Statement(stmt);
}

Status exec(sqlite3 *db, const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite_error(db);
    sqlite3_free(message);
    return fail(text);
  }
  return {};
}

bool is_lower_hex64(const std::string &text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Creates the store file ourselves, from the creation script's result made in memory,
// so SQLite never creates (or follows) anything. Answers false when a file was already
// there.
Result<bool> create_store_file(const fs::path &path) {
  TSY_ASSIGN_OR_RETURN(auto image, new_content_store_image({}));
  return write_new_content_store(path, image.bytes);
}

// A writer killed while it created a store leaves an empty file (SQLite had not written
// yet) or the table without its version (the script's last statement had not run). Both
// can only come from our own creation script, so the creation is completed instead of
// refusing every later record of the session. Answers whether it was such a store.
Result<bool> finish_interrupted_creation(sqlite3 *db) {
  TSY_ASSIGN_OR_RETURN(auto schema, prepare(db, "SELECT type, name, sql FROM sqlite_master"));
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(schema.get())) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < 3; ++column) {
      const unsigned char *text = sqlite3_column_text(schema.get(), column);
      row += text ? reinterpret_cast<const char *>(text) : "";
      row += '\n';
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(sqlite_error(db));
  schema.reset();
  if (rows.empty()) {
    TSY_TRY(exec(db, content_store_creation_script()));
    return true;
  }
  const std::string script = content_store_creation_script();
  const std::size_t table_start = script.find("CREATE TABLE");
  const std::string table_sql = script.substr(table_start, script.find(';', table_start) - table_start);
  if (rows.size() == 1 && rows[0] == "table\ncontent\n" + table_sql + "\n") {
    TSY_TRY(exec(db, "PRAGMA user_version=1;"));
    return true;
  }
  return false;
}

// The writer's connection: write-ahead logging with synchronous=OFF, without
// checkpoints of its own and without the checkpoint a close would run (the trace writer
// runs them once the log is on stable storage). A commit reaches the log in one write a
// killed process cannot undo and is never synchronised by SQLite: the trace journal
// holds the blocks until a trim syncs the file system, so nobody waits for the disk
// while a record goes in. The log's header is not synced when the log starts again
// either: that happens only after a checkpoint whose database was synced, and a header
// or frames a power cut left half written only end the log early, before frames of
// blocks the journal still holds. A store that cannot switch (another connection in the
// way past the busy timeout, or a file system without shared memory) stays in rollback
// mode with full synchronisation, which is slower but just as safe.
constexpr const char *kWriterSynchronous = "PRAGMA synchronous=OFF";

void configure_writer(sqlite3 *db) {
  char *mode = nullptr;
  bool wal = false;
  sqlite3_exec(
      db, "PRAGMA journal_mode=WAL",
      [](void *out, int, char **values, char **) {
        *static_cast<bool *>(out) = values[0] != nullptr && sqlite3_stricmp(values[0], "wal") == 0;
        return 0;
      },
      &wal, &mode);
  sqlite3_free(mode);
  if (!wal) return;
  sqlite3_exec(db, kWriterSynchronous, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// A statement prepared once per connection and kept with it (the connection's closer
// finalises it): the writer runs the same few statements for every record, and
// parsing them again each time cost more than running them. A statement still being
// stepped is never handed out twice.
Result<sqlite3_stmt *> kept_statement(sqlite3 *db, const char *sql) {
  for (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
    const char *text = sqlite3_sql(stmt);
    if (text != nullptr && std::strcmp(text, sql) == 0 && sqlite3_stmt_busy(stmt) == 0) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return stmt;
    }
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db));
  }
  return stmt;
}

// Runs a kept statement that answers no rows (BEGIN, COMMIT).
Status run_kept(sqlite3 *db, const char *sql) {
  TSY_ASSIGN_OR_RETURN(auto stmt, kept_statement(db, sql));
  const int rc = sqlite3_step(stmt);
  std::string message = rc == SQLITE_DONE ? std::string() : sqlite_error(db);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return fail(std::move(message));
  return {};
}

constexpr const char *kBlockExists = "SELECT EXISTS(SELECT 1 FROM content WHERE hash=?1)";
constexpr const char *kBlockInsert = "INSERT INTO content VALUES (?1,?2,?3)";
constexpr const char *kBegin = "BEGIN DEFERRED";
constexpr const char *kCommit = "COMMIT";

// Binds `text` to parameter 1 and steps once; answers SQLite's code.
int step_with_hash(sqlite3_stmt *stmt, const std::string &hash) {
  sqlite3_reset(stmt);
  sqlite3_bind_text(stmt, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  return sqlite3_step(stmt);
}

// The block's zstd frame, in a buffer of the calling thread that the next call reuses.
Result<std::string_view> compress_block(const std::string &text) {
  // One compression context and one output buffer per thread: making a fresh context
  // costs more than compressing a block of a few kilobytes.
  struct ContextFree {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
  };
  thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t capacity = 0;
  if (!context) return fail(kOutOfMemory);
  const std::size_t bound = ZSTD_compressBound(text.size());
  // A buffer grown for an unusually large block is not kept for the small ones after it.
  if (bound > capacity || (capacity > kKeptFrameBuffer && bound <= kKeptFrameBuffer)) {
    buffer = std::make_unique_for_overwrite<char[]>(bound);
    capacity = bound;
  }
  std::size_t n = ZSTD_compressCCtx(context.get(), buffer.get(), capacity, text.data(), text.size(), kZstdLevel);
  if (ZSTD_isError(n)) return fail(ZSTD_getErrorName(n));
  return std::string_view(buffer.get(), n);
}

// Reads one block and checks it against the hash it is stored under.
Result<json> read_block(sqlite3 *db, const std::string &hash) {
  auto stmt = prepare(db, "SELECT bytes,zstd FROM content WHERE hash=?1");
  if (!stmt.ok()) return fail(kContentBlockMissingPrefix + stmt.error());
  sqlite3_bind_text(stmt->get(), 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return fail(kContentBlockMissingPrefix + hash);
  if (rc != SQLITE_ROW) return fail(kContentBlockMissingPrefix + sqlite_error(db));
  sqlite3_int64 bytes = sqlite3_column_int64(stmt->get(), 0);
  const void *blob = sqlite3_column_blob(stmt->get(), 1);
  int blob_size = sqlite3_column_bytes(stmt->get(), 1);
  if (bytes < 0 || static_cast<std::uint64_t>(bytes) > kContentBlockLimit || blob_size < 0 ||
      static_cast<std::size_t>(blob_size) > kContentBlockLimit) {
    return fail(kContentBlockSizeInvalid);
  }
  const std::string corrupt = kContentBlockChecksumFailed;
  std::string text(static_cast<std::size_t>(bytes) + 1, '\0');
  std::size_t n = ZSTD_decompress(text.data(), text.size(), blob, static_cast<std::size_t>(blob_size));
  if (ZSTD_isError(n) || n != static_cast<std::size_t>(bytes)) return fail(corrupt);
  text.resize(n);
  if (base::sha256_hex(text) != hash) return fail(corrupt);
  auto value = base::parse_json(text);
  if (!value.ok()) return fail(corrupt);
  return std::move(*value);
}

}  // namespace

void SqliteCloser::operator()(sqlite3 *db) const {
  // Only kept statements are left at this point (every other one is finalised by its
  // owner first); a connection with statements would not close.
  while (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

const std::vector<std::string> &trace_body_pointers() {
  static const std::vector<std::string> pointers = {"/request/body",
                                                    "/upstream/requestBody",
                                                    "/upstream/transportRequest",
                                                    "/upstream/body",
                                                    "/upstream/rawBody",
                                                    "/response/body",
                                                    "/response/rawBody",
                                                    "/normalizedRequest",
                                                    "/clientFirstPrompt",
                                                    "/intermediateResponse",
                                                    "/sse",
                                                    "/attemptResponse"};
  return pointers;
}

fs::path content_store_path(const fs::path &log_path) {
  fs::path out = log_path;
  out.replace_extension("content.sqlite");
  return out;
}

std::vector<fs::path> content_store_companions(const fs::path &store) {
  std::vector<fs::path> out;
  for (const char *suffix : kCompanionSuffixes) out.emplace_back(store.string() + suffix);
  return out;
}

Status check_content_store_file(const fs::path &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return platform::os_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(kContentDbNotRegular);
  return {};
}

Result<std::vector<fs::path>> session_file_set(const fs::path &log_path) {
  fs::path store = content_store_path(log_path);
  std::vector<fs::path> files = {log_path, store};
  for (auto &companion : content_store_companions(store)) files.push_back(std::move(companion));
  for (const auto &file : files) TSY_TRY(check_content_store_file(file));
  return files;
}

Result<ContentStore> open_content_store(const fs::path &log_path, bool create) {
  fs::path path = content_store_path(log_path);
  TSY_TRY(check_content_store_file(path));
  for (const auto &companion : content_store_companions(path)) TSY_TRY(check_content_store_file(companion));
  bool is_new = false;
  if (create) {
    TSY_ASSIGN_OR_RETURN(auto made, create_store_file(path));
    is_new = made;
  }
  int flags = (create ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  ContentStore db(raw);
  auto abandon_new_file = [&] {
    // An empty file we created a moment ago would otherwise read as a store of an
    // unknown version forever after.
    db.reset();
    if (is_new) ::unlink(path.c_str());
  };
  if (rc != SQLITE_OK) {
    std::string message = sqlite_error(raw);
    abandon_new_file();
    return fail(message);
  }
  sqlite3_busy_timeout(db.get(), kContentBusyTimeoutMs);
  if (is_new) {
    // The file holds the created database already (`create_store_file`).
    configure_writer(db.get());
    return db;
  }
  auto version = prepare(db.get(), "PRAGMA user_version");
  if (!version.ok()) return fail(version.error());
  int step = sqlite3_step(version->get());
  if (step == SQLITE_READONLY && sqlite3_extended_errcode(db.get()) == SQLITE_READONLY_ROLLBACK) {
    // A writer was killed inside a transaction and left a hot journal, which only a
    // read-write connection may roll back; without that the store stays unreadable
    // until the next write. Opening read-write here never creates the file.
    version->reset();
    db.reset();
    rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                         nullptr);
    db.reset(raw);
    if (rc != SQLITE_OK) return fail(sqlite_error(raw));
    sqlite3_busy_timeout(db.get(), kContentBusyTimeoutMs);
    version = prepare(db.get(), "PRAGMA user_version");
    if (!version.ok()) return fail(version.error());
    step = sqlite3_step(version->get());
  }
  if (step != SQLITE_ROW) return fail(sqlite_error(db.get()));
  const sqlite3_int64 user_version = sqlite3_column_int64(version->get(), 0);
  version->reset();
  if (user_version != 1) {
    TSY_ASSIGN_OR_RETURN(auto finished,
                         create &&user_version == 0 ? finish_interrupted_creation(db.get()) : Result<bool>(false));
    if (!finished) return fail(kContentDbVersionInvalid);
  }
  if (create) configure_writer(db.get());
  return db;
}

namespace {

// Appends `name` to `out` as one pointer token, escaped.
void append_pointer_token(std::string &out, const std::string &name) {
  for (char c : name) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
}

}  // namespace

std::string escape_pointer_token(const std::string &name) {
  std::string out;
  out.reserve(name.size());
  append_pointer_token(out, name);
  return out;
}

namespace {

// What the memo keeps: few enough entries that a miss stays cheap to find, and no
// value whose text would keep a large share of memory for a single record.
constexpr std::size_t kRecentBlockCount = 64;
constexpr std::size_t kRecentBlockBytes = std::size_t{8} << 20;
constexpr std::size_t kRecentBlockLargest = std::size_t{1} << 20;

// The most a number's wire text takes (a double's shortest round-trip text with sign
// and exponent is 24 bytes).
constexpr std::size_t kNumberTextMost = 32;

// The most bytes a string byte's text takes beyond the byte itself, by byte.
constexpr std::array<std::uint8_t, 256> kWireByteExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (unsigned byte = 0; byte < 256; ++byte)
    extra[byte] = byte < 0x20 ? 5 : byte == '"' || byte == '\\' ? 1 : byte >= 0x80 ? 2 : 0;
  return extra;
}();

// `kWireByteExtra` summed over `size` bytes, eight at a time without a branch: each
// byte of a word gets its extra in its own byte lane (control bytes 5, quotes and
// backslashes 1, bytes above ASCII 2; the classes do not overlap) and one multiply adds
// the lanes up. Text quoting JSON, as a recorded raw body does, has a quote in nearly
// every word, so a test for words without any would rarely skip one.
std::size_t wire_text_extra(const char *bytes, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7full;
  // The high bit of each lane that is zero (exact: no carry crosses a lane).
  const auto zero_lanes = [](std::uint64_t word) { return ~(((word & kLows) + kLows) | word) & kHighs; };
  std::size_t extra = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // Below 0x20: adding 0x60 to the low seven bits leaves the high bit clear.
    const std::uint64_t control = ~((word & kLows) + kOnes * 0x60) & ~word & kHighs;
    const std::uint64_t escaped = zero_lanes(word ^ (kOnes * '"')) | zero_lanes(word ^ (kOnes * '\\'));
    const std::uint64_t lanes = (control >> 7) * 5 + (escaped >> 7) + ((word & kHighs) >> 6);
    extra += (lanes * kOnes) >> 56;
  }
  for (; i < size; ++i) extra += kWireByteExtra[static_cast<unsigned char>(bytes[i])];
  return extra;
}

// Adds to `used` the most `value`'s wire text can take, stopping once it reaches `limit`;
// false when it did (or the value is of a kind parsed text never holds). Each string byte
// counts as its longest form: a control byte's \u escape, a quote's or backslash's two
// bytes, a byte above ASCII's replacement character when the text is not valid UTF-8.
bool add_wire_text_most(const json &value, std::size_t limit, std::size_t &used) {
  const auto add_string = [&](const std::string &text) {
    used += 2 + text.size();
    // Its bytes alone reach the limit: nothing to look at.
    if (used >= limit) return false;
    used += wire_text_extra(text.data(), text.size());
    return used < limit;
  };
  switch (value.type()) {
    case json::value_t::object:
      used += 2;
      for (const auto &[key, member] : value.get_ref<const json::object_t &>()) {
        // The key's colon and the comma before the next member.
        used += 2;
        if (!add_string(key) || !add_wire_text_most(member, limit, used)) return false;
      }
      return used < limit;
    case json::value_t::array:
      used += 2;
      for (const json &item : value.get_ref<const json::array_t &>()) {
        used += 1;
        if (!add_wire_text_most(item, limit, used)) return false;
      }
      return used < limit;
    case json::value_t::string:
      return add_string(value.get_ref<const std::string &>());
    case json::value_t::null:
    case json::value_t::boolean:
      used += 5;
      return used < limit;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      used += kNumberTextMost;
      return used < limit;
    default:
      return false;
  }
}

// Whether `value`'s wire text is surely shorter than a content block, found without
// writing it.
bool surely_below_block(const json &value) {
  std::size_t used = 0;
  return add_wire_text_most(value, kContentBlockThreshold, used);
}

}  // namespace

std::optional<std::string> RecentContentBlocks::find(const json &value) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!identical_json(it->value, value)) continue;
    std::string hash = it->hash;
    // Used again: it moves to the young end.
    std::rotate(std::prev(it.base()), it.base(), entries_.end());
    return hash;
  }
  return std::nullopt;
}

void RecentContentBlocks::remember(std::vector<ContentBlock> &blocks) {
  std::lock_guard lock(mutex_);
  for (auto &block : blocks) {
    if (block.text.empty() || block.text.size() > kRecentBlockLargest || block.source.is_null()) continue;
    bytes_ += block.text.size();
    entries_.push_back({std::move(block.source), block.hash, block.text.size()});
    block.source = nullptr;
  }
  std::size_t drop = 0;
  while (drop < entries_.size() && (entries_.size() - drop > kRecentBlockCount || bytes_ > kRecentBlockBytes)) {
    bytes_ -= entries_[drop++].bytes;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
}

namespace {

// Whether `value` is or holds something whose text may reach a block: a number, a
// boolean, null, an empty object or array, or a string whose every byte escaped as
// long as can be stays short of it, never moves (and needs no pointer built).
bool may_hold_block(const json &value) {
  switch (value.type()) {
    case json::value_t::object:
      return !value.get_ref<const json::object_t &>().empty();
    case json::value_t::array:
      return !value.get_ref<const json::array_t &>().empty();
    case json::value_t::string:
      return value.get_ref<const std::string &>().size() >= (kContentBlockThreshold - 2) / 6;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::boolean:
    case json::value_t::null:
      return false;
    default:
      return true;
  }
}

// Whether a value that moves whole surely stays in the line, found without its
// pointer. A value whose text stays below a block is kept in the line: nothing
// remembered or stored before can be identical to it, as each of those had a block's size.
bool stays_in_line(const json &value) {
  // Escaping at most sextuples a byte: shorter strings can never reach the limit.
  if (value.is_string() && value.get_ref<const std::string &>().size() < (kContentBlockThreshold - 2) / 6) return true;
  return surely_below_block(value);
}

// Moves `value`, standing at `pointer`, out as one block when its text reaches a
// block's size (`stays_in_line` found it may).
Status move_whole(json &value, const std::string &pointer, json &refs, std::vector<ContentBlock> &blocks,
                  RecentContentBlocks *recent) {
  for (const auto &block : blocks) {
    if (!block.source.is_null() && identical_json(block.source, value)) {
      refs[pointer] = block.hash;
      value = nullptr;
      return {};
    }
  }
  if (auto hash = recent ? recent->find(value) : std::nullopt) {
    // Only values that were moved are remembered, so this one leaves the line too.
    refs[pointer] = *hash;
    bool known = false;
    for (const auto &block : blocks) known = known || block.hash == *hash;
    if (!known) blocks.push_back({std::move(*hash), std::string(), std::move(value)});
    value = nullptr;
    return {};
  }
  std::string text =
      value.is_string() ? base::wire_json_string(value.get_ref<const std::string &>()) : base::wire_json(value);
  if (text.size() < kContentBlockThreshold) return {};
  if (text.size() > kContentBlockLimit) return fail(kContentBlockTooLarge);
  std::string hash = base::sha256_hex(text);
  refs[pointer] = hash;
  bool known = false;
  for (const auto &block : blocks) known = known || block.hash == hash;
  if (!known) blocks.push_back({hash, std::move(text), std::move(value)});
  value = nullptr;
  return {};
}

// `externalize_trace_bodies` with the value's pointer in a buffer that each level extends
// and cuts back. A value is looked at before its pointer is built: most values of a body
// stay in the line, and their pointers are never needed.
Status externalize_at(json &value, std::string &pointer, bool whole, json &refs, std::vector<ContentBlock> &blocks,
                      RecentContentBlocks *recent) {
  if (whole || value.is_string()) {
    if (stays_in_line(value)) return {};
    return move_whole(value, pointer, refs, blocks, recent);
  }
  const std::size_t length = pointer.size();
  if (value.is_array()) {
    auto &items = value.get_ref<json::array_t &>();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items move whole.
      if (!may_hold_block(items[i]) || stays_in_line(items[i])) continue;
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, i);
      pointer += '/';
      pointer.append(digits, written.ptr);
      TSY_TRY(move_whole(items[i], pointer, refs, blocks, recent));
      pointer.resize(length);
    }
  } else if (value.is_object()) {
    for (auto &[name, member] : value.get_ref<json::object_t &>()) {
      if (!may_hold_block(member)) continue;
      // A string moves whole; members of any other kind are looked into.
      const bool string = member.is_string();
      if (string && stays_in_line(member)) continue;
      pointer += '/';
      append_pointer_token(pointer, name);
      TSY_TRY(string ? move_whole(member, pointer, refs, blocks, recent)
                     : externalize_at(member, pointer, false, refs, blocks, recent));
      pointer.resize(length);
    }
  }
  return {};
}

}  // namespace

Status externalize_trace_bodies(json &value, const std::string &pointer, bool whole, json &refs,
                                std::vector<ContentBlock> &blocks, RecentContentBlocks *recent) {
  std::string at = pointer;
  return externalize_at(value, at, whole, refs, blocks, recent);
}

Status externalize_record_bodies(json &record, json &refs, std::vector<ContentBlock> &blocks,
                                 RecentContentBlocks *recent) {
  // One pointer buffer for every place.
  std::string at;
  for (const std::string &pointer : trace_body_pointers()) {
    // The places are paths of plain member names: found with one lookup a step. The
    // record itself is ours to change.
    auto *place = const_cast<json *>(base::json_path(record, pointer));
    if (place == nullptr) continue;
    at.assign(pointer);
    TSY_TRY(externalize_at(*place, at, false, refs, blocks, recent));
  }
  return {};
}

Result<std::vector<std::string>> store_content_blocks(sqlite3 *conn, const std::vector<ContentBlock> &blocks,
                                                      std::vector<StoredContentBlock> *stored) {
  std::vector<std::string> inserted;
  TSY_TRY(run_kept(conn, kBegin));
  auto rollback = [&](std::string message) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(message));
  };
  auto exists = kept_statement(conn, kBlockExists);
  if (!exists.ok()) return rollback(exists.error());
  auto insert = kept_statement(conn, kBlockInsert);
  if (!insert.ok()) return rollback(insert.error());
  // Both statements are reset before the transaction ends, whichever way it ends.
  auto reset_both = [&] {
    sqlite3_reset(*exists);
    sqlite3_reset(*insert);
  };
  for (const auto &block : blocks) {
    if (step_with_hash(*exists, block.hash) != SQLITE_ROW) {
      std::string message = sqlite_error(conn);
      reset_both();
      return rollback(std::move(message));
    }
    const bool known = sqlite3_column_int(*exists, 0) != 0;
    sqlite3_reset(*exists);
    if (known) continue;
    // A block whose hash came from the memo has its text written only now.
    std::string written;
    if (block.text.empty()) written = base::wire_json(block.source);
    const std::string &text = block.text.empty() ? written : block.text;
    auto frame = compress_block(text);
    if (!frame.ok()) {
      reset_both();
      return rollback(frame.error());
    }
    sqlite3_reset(*insert);
    sqlite3_bind_text(*insert, 1, block.hash.data(), static_cast<int>(block.hash.size()), SQLITE_STATIC);
    sqlite3_bind_int64(*insert, 2, static_cast<sqlite3_int64>(text.size()));
    sqlite3_bind_blob64(*insert, 3, frame->data(), frame->size(), SQLITE_STATIC);
    const int rc = sqlite3_step(*insert);
    std::string message = rc == SQLITE_DONE ? std::string() : sqlite_error(conn);
    sqlite3_reset(*insert);
    sqlite3_clear_bindings(*insert);
    if (rc != SQLITE_DONE) return rollback(std::move(message));
    inserted.push_back(block.hash);
    if (stored != nullptr) stored->push_back({block.hash, text.size(), std::string(*frame)});
  }
  reset_both();
  auto committed = run_kept(conn, kCommit);
  if (!committed.ok()) return rollback(committed.error());
  return inserted;
}

Status put_stored_blocks(sqlite3 *conn, const std::vector<const StoredContentBlock *> &blocks) {
  if (blocks.empty()) return {};
  TSY_TRY(exec(conn, "BEGIN IMMEDIATE"));
  auto put = prepare(conn, "INSERT OR IGNORE INTO content VALUES (?1,?2,?3)");
  if (!put.ok()) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(put.error());
  }
  for (const StoredContentBlock *block : blocks) {
    sqlite3_reset(put->get());
    sqlite3_bind_text(put->get(), 1, block->hash.data(), static_cast<int>(block->hash.size()), SQLITE_STATIC);
    sqlite3_bind_int64(put->get(), 2, static_cast<sqlite3_int64>(block->bytes));
    sqlite3_bind_blob64(put->get(), 3, block->frame.data(), block->frame.size(), SQLITE_STATIC);
    if (sqlite3_step(put->get()) != SQLITE_DONE) {
      std::string message = sqlite_error(conn);
      put->reset();
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail(std::move(message));
    }
    sqlite3_clear_bindings(put->get());
  }
  put->reset();
  return exec(conn, "COMMIT");
}

Status store_content_blocks(const fs::path &log_path, const std::vector<ContentBlock> &blocks) {
  TSY_ASSIGN_OR_RETURN(auto db, open_content_store(log_path, true));
  TSY_TRY(store_content_blocks(db.get(), blocks));
  TSY_TRY(sync_content_store(db.get()));
  allow_checkpoint_on_close(db.get());
  return {};
}

Status remove_content_blocks(sqlite3 *conn, const std::vector<std::string> &hashes) {
  if (hashes.empty()) return {};
  TSY_TRY(exec(conn, "BEGIN IMMEDIATE"));
  auto remove = prepare(conn, "DELETE FROM content WHERE hash=?1");
  if (!remove.ok()) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(remove.error());
  }
  for (const auto &hash : hashes) {
    if (step_with_hash(remove->get(), hash) != SQLITE_DONE) {
      std::string message = sqlite_error(conn);
      remove->reset();
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail(message);
    }
  }
  remove->reset();
  return exec(conn, "COMMIT");
}

Result<std::uint64_t> sweep_unreferenced_blocks(sqlite3 *conn, const std::vector<std::string> &referenced) {
  const std::unordered_set<std::string> keep(referenced.begin(), referenced.end());
  std::vector<std::string> unreferenced;
  {
    TSY_ASSIGN_OR_RETURN(auto rows, prepare(conn, "SELECT hash FROM content"));
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
      const unsigned char *text = sqlite3_column_text(rows.get(), 0);
      std::string hash = text ? reinterpret_cast<const char *>(text) : "";
      if (!keep.contains(hash)) unreferenced.push_back(std::move(hash));
    }
    if (rc != SQLITE_DONE) return fail(sqlite_error(conn));
  }
  if (unreferenced.empty()) return std::uint64_t{0};
  TSY_TRY(remove_content_blocks(conn, unreferenced));
  // The freed pages would otherwise keep counting toward the detail budget.
  TSY_TRY(exec(conn, "VACUUM"));
  return static_cast<std::uint64_t>(unreferenced.size());
}

Status sync_content_store(sqlite3 *conn) {
  sqlite3_exec(conn, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  sqlite3_exec(conn, kWriterSynchronous, nullptr, nullptr, nullptr);
  // SQLITE_BUSY only says a reader kept part of the log from being copied; the log
  // itself was synchronised first.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail(sqlite_error(conn));
  // A store left in rollback mode is synchronised by every commit already.
  return {};
}

namespace {

// One of the connection's files synchronised through SQLite's handle (which also syncs
// the directory of a log it created); a file not open has nothing to sync.
Status sync_connection_file(sqlite3 *conn, int which) {
  sqlite3_file *file = nullptr;
  if (sqlite3_file_control(conn, "main", which, &file) != SQLITE_OK || file == nullptr || file->pMethods == nullptr) {
    return {};
  }
  const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return {};
}

}  // namespace

Status sync_content_store_files(sqlite3 *conn, bool database) {
  // In WAL mode this is the log; in rollback mode the journal, closed after each commit.
  TSY_TRY(sync_connection_file(conn, SQLITE_FCNTL_JOURNAL_POINTER));
  if (database) TSY_TRY(sync_connection_file(conn, SQLITE_FCNTL_FILE_POINTER));
  return {};
}

Result<std::vector<platform::UniqueFd>> content_store_sync_files(sqlite3 *conn, bool database) {
  std::vector<platform::UniqueFd> files;
  const char *name = sqlite3_db_filename(conn, "main");
  if (name == nullptr || *name == '\0') return files;
  const fs::path path(name);
  auto open_file = [&](const fs::path &file, bool must_exist) -> Status {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT && !must_exist) return {};
      return platform::os_error(errno);
    }
    files.push_back(std::move(fd));
    return {};
  };
  // A store in rollback mode has no log: its commits sync themselves.
  TSY_TRY(open_file(path.string() + "-wal", false));
  if (database) TSY_TRY(open_file(path, true));
  return files;
}

Result<bool> checkpoint_without_sync(sqlite3 *conn) {
  int log_frames = 0;
  int copied = 0;
  // The two syncs NORMAL would run around this copy, the log's before and the
  // database's after, are the trace writer's group syncs (see the header).
  sqlite3_exec(conn, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  sqlite3_exec(conn, kWriterSynchronous, nullptr, nullptr, nullptr);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return fail(sqlite_error(conn));
  return log_frames <= 0 || copied == log_frames;
}

void allow_checkpoint_on_close(sqlite3 *conn) { sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr); }

std::uint64_t content_store_bytes(const fs::path &log_path) {
  const fs::path store = content_store_path(log_path);
  std::uint64_t total = 0;
  std::vector<fs::path> files = content_store_companions(store);
  files.push_back(store);
  for (const auto &file : files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

bool is_busy_failure(const std::string &message) {
  return message.ends_with(sqlite3_errstr(SQLITE_BUSY)) || message.ends_with(sqlite3_errstr(SQLITE_LOCKED));
}

Result<json> hydrate_trace_record(const fs::path &log_path, const json &line) {
  if (!line.is_object() || !line.contains("_traceContent")) return line;
  const json &content = line["_traceContent"];
  auto version = content.is_object() ? content.find("version") : content.end();
  if (!content.is_object() || version == content.end() || !version->is_number_integer() || *version != 1) {
    return fail(kContentRefVersionInvalid);
  }
  auto refs = content.find("refs");
  if (refs == content.end() || !refs->is_object()) return fail(kContentRefsInvalid);
  auto db = open_content_store(log_path, false);
  if (!db.ok()) return fail(kContentDbUnreadablePrefix + db.error());
  json record = line;
  for (auto it = refs->begin(); it != refs->end(); ++it) {
    if (!it->is_string() || !is_lower_hex64(it->get<std::string>())) return fail(kContentHashInvalid);
    json::json_pointer pointer;
    try {
      pointer = json::json_pointer(it.key());
    } catch (const json::exception &) {
      return fail(kContentRefPositionInvalid);
    }
    bool at_null = false;
    try {
      at_null = record.contains(pointer) && record.at(pointer).is_null();
    } catch (const json::exception &) {
      at_null = false;
    }
    if (!at_null) return fail(kContentRefPositionInvalid);
    TSY_ASSIGN_OR_RETURN(auto value, read_block(db->get(), it->get<std::string>()));
    record.at(pointer) = std::move(value);
  }
  record.erase("_traceContent");
  return record;
}

Status remove_content_store(const fs::path &log_path) {
  fs::path store = content_store_path(log_path);
  std::vector<fs::path> files = {store};
  for (auto &companion : content_store_companions(store)) files.push_back(std::move(companion));
  for (const auto &file : files) {
    TSY_TRY(check_content_store_file(file));
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
  }
  return {};
}

}  // namespace tessary::trace
