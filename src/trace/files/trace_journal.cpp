/*
 * Writes, reads and replays an append-only journal of trace records, voids, removals and captured
 * exchanges. The append functions frame an entry in a string as payload length, CRC-32C and
 * payload; TraceJournal puts such strings into the file under its mutex and tracks whether a sync
 * is due. read_journal takes entries back up to the first one that does not check out.
 * replay_trace_journal reads the trimmed journal and then the current one, and gives each log
 * first its blocks and then its lines. It also returns the captures still undone, which
 * rewrite_trace_journal can carry into a fresh journal.
 */
#include "trace/files/trace_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/crc32c.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/full_sync.hpp"
#include "platform/random.hpp"
#include "trace/files/session_file_names.hpp"
#include "trace/files/session_log_lines.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;

// Four bytes of payload length, then four bytes of the payload's CRC-32C.
constexpr std::size_t kEntryHeader = 8;
// An entry longer than this is not one the writer made (a block is at most 256 MiB, and
// a record holds few): the length is damaged.
constexpr std::uint64_t kLongestEntry = std::uint64_t{1} << 31;

// Shifts put the low byte first whatever the machine's own byte order: 0x01020304 is stored as 04
// 03 02 01.
void put_u32(char *at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

std::uint32_t get_u32(const char *at) {
  std::uint32_t value = 0;
  // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended and set
  // all the bits above it.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return value;
}

void put_number(std::string &out, std::uint64_t value) { put_journal_number(out, value); }

void put_text(std::string &out, std::string_view text) { put_journal_text(out, text); }

// Opens an entry in `out`: its header is filled by `close_entry`.
std::size_t open_entry(std::string &out, JournalEntryKind kind) {
  // An offset is returned rather than a pointer, because the string may move in memory while the
  // payload is appended.
  const std::size_t start = out.size();
  out.append(kEntryHeader, '\0');
  out.push_back(static_cast<char>(kind));
  return start;
}

// The kind byte belongs to the payload, so both the length and the checksum cover it; the header
// itself is not covered. A removal that names a log of 5 characters has a payload of 1 + 8 + 5 =
// 14 bytes and takes 22 in the file.
void close_entry(std::string &out, std::size_t start) {
  const std::string_view payload = std::string_view(out).substr(start + kEntryHeader);
  put_u32(&out[start], static_cast<std::uint32_t>(payload.size()));
  put_u32(&out[start + 4], base::crc32c(payload));
}

using PayloadReader = JournalFieldReader;

// Reads the fields in the order the append functions write them. A change to one side has to be
// made on the other, and journals already on disk still have the old order. A short field, an
// unknown kind or bytes left over make the whole entry unreadable.
std::optional<JournalEntry> parse_payload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  JournalEntry entry;
  entry.kind = static_cast<JournalEntryKind>(payload[0]);
  PayloadReader reader(payload.substr(1));
  auto log = reader.text();
  if (!log) return std::nullopt;
  entry.log = std::move(*log);
  switch (entry.kind) {
    case JournalEntryKind::removal:
    case JournalEntryKind::opening:
      break;
    case JournalEntryKind::void_record: {
      auto turn = reader.number();
      if (!turn) return std::nullopt;
      entry.turn = *turn;
      break;
    }
    case JournalEntryKind::capture: {
      auto id = reader.number();
      auto key = reader.text();
      auto exchange = reader.text();
      // Id 0 is refused because append_captured_record_entry uses it to say that a record belongs
      // to no capture.
      if (!id || *id == 0 || !key || !exchange) return std::nullopt;
      entry.capture = *id;
      entry.session_key = std::move(*key);
      entry.exchange = std::move(*exchange);
      break;
    }
    case JournalEntryKind::capture_done: {
      auto id = reader.number();
      if (!id) return std::nullopt;
      entry.capture = *id;
      break;
    }
    case JournalEntryKind::captured_record:
    case JournalEntryKind::record: {
      if (entry.kind == JournalEntryKind::captured_record) {
        auto id = reader.number();
        if (!id) return std::nullopt;
        entry.capture = *id;
      }
      auto key = reader.text();
      auto turn = reader.number();
      auto created = reader.number();
      auto line = reader.text();
      auto count = reader.number();
      if (!key || !turn || !created || !line || !count) return std::nullopt;
      entry.session_key = std::move(*key);
      entry.turn = *turn;
      entry.created_store = *created != 0;
      entry.line = std::move(*line);
      // A count larger than the entry really holds ends at the first field that cannot be read, so
      // no space is reserved from it beforehand.
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto hash = reader.text();
        auto bytes = reader.number();
        auto frame = reader.text();
        if (!hash || !bytes || !frame) return std::nullopt;
        entry.blocks.push_back({std::move(*hash), *bytes, std::move(*frame)});
      }
      break;
    }
    default:
      return std::nullopt;
  }
  if (!reader.done()) return std::nullopt;
  return entry;
}

// The newest turn among the log's whole lines (0 when it has none that reads).
Result<std::uint64_t> last_logged_turn(const fs::path &log) {
  // The callback answers true to be given an earlier line and false to stop. The search ends at
  // the first line that parses as JSON, even one without a usable turn, which counts as 0.
  std::uint64_t turn = 0;
  TSY_TRY(trailing_lines(log, [&](std::string_view text) {
    auto line = base::try_parse_json(text);
    if (!line) return true;  // unreadable: look further back
    turn = base::json_unsigned(base::json_member_or_null(*line, "turn")).value_or(0);
    return false;
  }));
  return turn;
}

// Puts the records' blocks into the log's content store. A store one of these records
// created may have reached the disk only in part: when it cannot take the blocks, it is
// made again from them.
Status replay_blocks(const fs::path &log, const std::vector<const JournalEntry *> &records) {
  // These point into the journal entries, which must stay alive and in place until the second
  // attempt is over.
  std::vector<const StoredContentBlock *> blocks;
  bool created_here = false;
  for (const JournalEntry *record : records) {
    created_here = created_here || record->created_store;
    for (const auto &block : record->blocks) blocks.push_back(&block);
  }
  if (blocks.empty()) return {};
  // One full attempt on a connection of its own. The blocks are synced before the close is allowed
  // to copy and remove the log; a failure on the way returns early and closes the connection
  // without that permission.
  auto put = [&]() -> Status {
    TSY_ASSIGN_OR_RETURN(auto db, open_content_store(log, true));
    TSY_TRY(put_stored_blocks(db.get(), blocks));
    TSY_TRY(sync_content_store(db.get()));
    allow_checkpoint_on_close(db.get());
    return {};
  };
  Status first = put();
  // Only a store that these records created may be thrown away. One that was there before can hold
  // blocks of earlier lines that the journal does not carry, so its error is returned instead.
  if (first.ok() || !created_here) return first;
  TSY_TRY(remove_content_store(log));
  return put();
}

// Appends the lines of the records its log lacks, in turn order.
Result<std::size_t> replay_lines(const fs::path &log, std::vector<const JournalEntry *> records) {
  // Sorting lets a single rising turn number decide what is missing. With turn 7 last in the log
  // and records for 9, 7 and 8, the 7 is skipped, 8 and 9 are appended and the answer is 2.
  std::stable_sort(records.begin(), records.end(),
                   [](const JournalEntry *a, const JournalEntry *b) { return a->turn < b->turn; });
  TSY_ASSIGN_OR_RETURN(auto last, last_logged_turn(log));
  std::size_t appended = 0;
  std::optional<platform::UniqueFd> fd;
  for (const JournalEntry *record : records) {
    // A record whose line lacks its final newline is passed over as well, since the next line
    // would run on from it.
    if (record->turn <= last || record->line.empty() || record->line.back() != '\n') continue;
    // Opened at the first line that is needed, so a log that lacks nothing is neither opened for
    // writing nor cut.
    if (!fd) {
      TSY_ASSIGN_OR_RETURN(auto opened, open_log_for_append(log));
      // A torn line is not glued to the first line replayed.
      TSY_TRY(cut_unfinished_line(opened.get()));
      fd.emplace(std::move(opened));
    }
    TSY_TRY(append_whole_line(fd->get(), record->line));
    // Raising the mark also drops a second record of the same turn, and the stable sort makes the
    // first one in the journal the one that is kept.
    last = record->turn;
    ++appended;
  }
  return appended;
}

// The records each log is owed, in journal order: a removal forgets the log's records
// before it, a void the record of its turn.
std::map<std::string, std::vector<const JournalEntry *>> owed_records(const std::vector<JournalEntry> &entries) {
  // The map holds pointers into `entries`, so the vector must not grow or be destroyed while the
  // result is in use. A log whose records were all voided or removed stays in the map with an
  // empty list.
  std::map<std::string, std::vector<const JournalEntry *>> owed;
  for (const JournalEntry &entry : entries) {
    if (entry.log.empty()) continue;  // an opening, or about an exchange
    auto &records = owed[entry.log];
    switch (entry.kind) {
      case JournalEntryKind::record:
      case JournalEntryKind::captured_record:
        records.push_back(&entry);
        break;
      case JournalEntryKind::removal:
        records.clear();
        break;
      case JournalEntryKind::void_record:
        // Searched from the newest back, so a void takes out the latest earlier record of its turn
        // and no more than one. A record of the same turn journalled after the void is still owed.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
          if ((*it)->turn == entry.turn) {
            // erase needs a forward iterator; base() of the next reverse position points at the
            // very element `it` stands on.
            records.erase(std::next(it).base());
            break;
          }
        }
        break;
      case JournalEntryKind::opening:
      case JournalEntryKind::capture:
      case JournalEntryKind::capture_done:
        break;
    }
  }
  return owed;
}

// The captures no entry deals with, in journal order, each once (an exchange a trim
// carried over stands in both journals).
std::vector<JournalReplay::Capture> undone_captures(std::vector<JournalEntry> &entries, std::size_t current_from) {
  // A first pass over all entries is needed because the entry that deals with a capture comes
  // after it, possibly in the other journal.
  std::unordered_set<std::uint64_t> dealt_with;
  for (const JournalEntry &entry : entries) {
    if (entry.kind == JournalEntryKind::captured_record || entry.kind == JournalEntryKind::capture_done)
      dealt_with.insert(entry.capture);
  }
  std::vector<JournalReplay::Capture> out;
  std::unordered_set<std::uint64_t> taken;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    JournalEntry &entry = entries[i];
    if (entry.kind != JournalEntryKind::capture || dealt_with.contains(entry.capture)) continue;
    if (!taken.insert(entry.capture).second) continue;
    // The entry is moved out, so the caller's vector keeps only its shell; its kind stays
    // readable. When a capture stands in both journals the first copy is taken, which is the one
    // before `current_from`.
    out.push_back({std::move(entry), i < current_from});
  }
  return out;
}

}  // namespace

// Numbers take eight bytes, low byte first, whatever their value, so a field's place can be filled
// in later without moving what follows.
void put_journal_number(std::string &out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  out.append(bytes, sizeof bytes);
}

void put_journal_text(std::string &out, std::string_view text) {
  put_journal_number(out, text.size());
  out.append(text);
}

std::optional<std::uint64_t> JournalFieldReader::number() {
  // Nothing is consumed when fewer than eight bytes are left.
  if (rest_.size() < 8) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
  rest_.remove_prefix(8);
  return value;
}

std::optional<std::string> JournalFieldReader::text() {
  auto length = number();
  // The length is compared with what remains after its own eight bytes. After a failure here those
  // eight are already gone, so the reader cannot be used for another field.
  if (!length || *length > rest_.size()) return std::nullopt;
  std::string out(rest_.substr(0, *length));
  rest_.remove_prefix(*length);
  return out;
}

void append_record_entry(std::string &out, std::string_view log, std::string_view session_key, std::uint64_t turn,
                         bool created_store, std::string_view line, const std::vector<StoredContentBlock> &blocks) {
  append_captured_record_entry(out, 0, log, session_key, turn, created_store, line, blocks);
}

void append_captured_record_entry(std::string &out, std::uint64_t capture, std::string_view log,
                                  std::string_view session_key, std::uint64_t turn, bool created_store,
                                  std::string_view line, const std::vector<StoredContentBlock> &blocks) {
  // Room for the header, the kind byte and seven numbers: the lengths of log, key and line, the
  // capture id, the turn, the created flag and the block count. A plain record has no capture id
  // and leaves eight bytes unused. Each block adds three numbers, hence 24.
  std::size_t size = kEntryHeader + 1 + 8 * 7 + log.size() + session_key.size() + line.size();
  for (const auto &block : blocks) size += 24 + block.hash.size() + block.frame.size();
  out.reserve(out.size() + size);
  const std::size_t start =
      open_entry(out, capture != 0 ? JournalEntryKind::captured_record : JournalEntryKind::record);
  put_text(out, log);
  // The id stands straight after the log, where parse_payload looks for it once it has seen the
  // kind.
  if (capture != 0) put_number(out, capture);
  put_text(out, session_key);
  put_number(out, turn);
  put_number(out, created_store ? 1 : 0);
  put_text(out, line);
  put_number(out, blocks.size());
  for (const auto &block : blocks) {
    put_text(out, block.hash);
    put_number(out, block.bytes);
    put_text(out, block.frame);
  }
  close_entry(out, start);
}

void append_removal_entry(std::string &out, std::string_view log) {
  const std::size_t start = open_entry(out, JournalEntryKind::removal);
  put_text(out, log);
  close_entry(out, start);
}

void append_capture_done_entry(std::string &out, std::uint64_t capture) {
  const std::size_t start = open_entry(out, JournalEntryKind::capture_done);
  // The log field is written for this kind too, because parse_payload reads it before it looks at
  // the kind.
  put_text(out, "");
  put_number(out, capture);
  close_entry(out, start);
}

// `write_exchange` may only append to the string: the entry's start and the place of the length
// are kept as offsets into it.
void append_capture_entry(std::string &out, std::uint64_t capture, std::string_view session_key,
                          const std::function<void(std::string &)> &write_exchange) {
  const std::size_t start = open_entry(out, JournalEntryKind::capture);
  put_text(out, "");
  put_number(out, capture);
  put_text(out, session_key);
  // The exchange's length goes before it once it is known.
  const std::size_t length_at = out.size();
  put_number(out, 0);
  write_exchange(out);
  // The 8 is the length field itself. An exchange of 5 bytes makes the string grow by 13 from
  // `length_at`, which gives 5.
  const std::uint64_t length = out.size() - length_at - 8;
  for (int i = 0; i < 8; ++i) out[length_at + i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
  close_entry(out, start);
}

// Frames a capture without copying its exchange. The pieces have to be written to the file
// directly after this head, in the same order, and the result is then byte for byte what
// append_capture_entry makes.
void append_capture_entry_head(std::string &out, std::uint64_t capture, std::string_view session_key,
                               std::span<const std::string_view> exchange) {
  std::uint64_t length = 0;
  for (std::string_view piece : exchange) length += piece.size();
  const std::size_t start = open_entry(out, JournalEntryKind::capture);
  put_text(out, "");
  put_number(out, capture);
  put_text(out, session_key);
  put_number(out, length);
  // Taken only after the last append, since an append may move the string's memory and leave the
  // view dangling.
  const std::string_view head = std::string_view(out).substr(start + kEntryHeader);
  std::uint32_t crc = base::crc32c(head);
  // The checksum runs on from the head through the pieces, as if they were one string; how the
  // exchange is divided makes no difference.
  for (std::string_view piece : exchange) crc = base::crc32c(piece, crc);
  put_u32(&out[start], static_cast<std::uint32_t>(head.size() + length));
  put_u32(&out[start + 4], crc);
}

void append_opening_entry(std::string &out) {
  const std::size_t start = open_entry(out, JournalEntryKind::opening);
  put_text(out, "");
  close_entry(out, start);
}

void append_void_entry(std::string &out, std::string_view log, std::uint64_t turn) {
  const std::size_t start = open_entry(out, JournalEntryKind::void_record);
  put_text(out, log);
  put_number(out, turn);
  close_entry(out, start);
}

// A file that does not exist gives an empty result and no error. Damage is no error either:
// reading stops there, and the caller sees it as `file_bytes` being larger than `sound_bytes`.
// Whole entries behind a damaged one are not reached, because its length is needed to find them.
Result<JournalContents> read_journal(const fs::path &path) {
  JournalContents out;
  bool missing = false;
  auto fd = platform::open_regular_file(path, O_RDONLY, 0600, &missing);
  if (!fd.ok()) {
    if (missing) return out;
    return fail(fd.error());
  }
  TSY_ASSIGN_OR_RETURN(auto bytes, platform::read_whole_fd(fd->get()));
  out.file_bytes = bytes.size();
  std::string_view rest(bytes);
  while (rest.size() >= kEntryHeader) {
    const std::uint64_t length = get_u32(rest.data());
    // The loop condition keeps the subtraction from wrapping. Length 0 is ruled out first, because
    // a run of zero bytes would otherwise pass the check: the CRC-32C of nothing is 0.
    if (length == 0 || length > kLongestEntry || length > rest.size() - kEntryHeader) break;
    const std::string_view payload = rest.substr(kEntryHeader, length);
    if (base::crc32c(payload) != get_u32(rest.data() + 4)) break;
    auto entry = parse_payload(payload);
    if (!entry) break;
    if (out.entries.empty()) out.opened = entry->kind == JournalEntryKind::opening;
    out.entries.push_back(std::move(*entry));
    rest.remove_prefix(kEntryHeader + length);
    out.sound_bytes += kEntryHeader + length;
  }
  return out;
}

Status TraceJournal::open(const fs::path &root) {
  std::lock_guard lock(mutex_);
  const fs::path path = root / kTraceJournalName;
  struct stat st {};
  // Has to be asked before the open below, which creates the file when it is missing.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  TSY_ASSIGN_OR_RETURN(auto fd, platform::open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0600));
  if (::fchmod(fd.get(), 0600) != 0) return platform::os_error(errno);
  std::uint64_t bytes = 0;
  if (existed) {
    TSY_ASSIGN_OR_RETURN(auto contents, read_journal(path));
    bytes = contents.sound_bytes;
    // The damaged tail is cut off, since entries appended behind it would never be read.
    if (contents.file_bytes != contents.sound_bytes && ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
      return platform::os_error(errno);
    }
  }
  fd_ = std::move(fd);
  bytes_ = bytes;
  unsynced_ = false;
  new_name_ = !existed;
  // Also true for a file that existed but held no whole entry; it starts again with an opening
  // entry like a new one.
  if (bytes == 0) {
    std::string opening;
    append_opening_entry(opening);
    if (Status opened = append_locked(opening); !opened.ok()) {
      // Without its opening entry the journal counts as not open, and later appends fail.
      fd_ = platform::UniqueFd();
      return opened;
    }
  }
  // Set after the opening entry was written, so appended_bytes counts neither that entry nor what
  // was found in the file.
  opened_bytes_ = bytes_;
  // Entries found in the file are another writer's, or this one's from before it was
  // closed: not read here, they may name any log.
  named_.clear();
  named_known_ = bytes == 0;
  // Right after move_aside the names in the old journal are known from memory and are kept.
  // Otherwise only its presence can be looked up, and if it is there its names count as unknown.
  if (!moved_aside_) {
    struct stat old {};
    old_present_ = ::lstat((root / kTrimmedJournalName).c_str(), &old) == 0;
    old_named_.clear();
    old_named_known_ = !old_present_;
  }
  moved_aside_ = false;
  return {};
}

// The queued captures and the generation survive a close, so the exchanges can still be settled
// afterwards.
void TraceJournal::close() {
  std::lock_guard lock(mutex_);
  fd_ = platform::UniqueFd();
  bytes_ = opened_bytes_ = 0;
  unsynced_ = new_name_ = false;
  named_.clear();
  named_known_ = moved_aside_ = false;
}

bool TraceJournal::is_open() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(fd_);
}

// The caller holds `mutex_`. `bytes_` moves only after a complete write, so on failure it still
// marks the end of the last whole entry, and that is where the file is cut.
Status TraceJournal::append_locked(std::string_view entries) {
  if (!fd_) return fail(platform::os_error_text(EBADF));
  Status written = platform::write_all(fd_.get(), entries);
  if (!written.ok()) {
    // A part that reached the file would end the journal for every reader after it.
    while (::ftruncate(fd_.get(), static_cast<off_t>(bytes_)) != 0 && errno == EINTR) {
    }
    return written;
  }
  bytes_ += entries.size();
  unsynced_ = true;
  return {};
}

Status TraceJournal::append(std::string_view entries) {
  std::lock_guard lock(mutex_);
  return append_locked(entries);
}

std::uint64_t TraceJournal::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t TraceJournal::appended_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_ - opened_bytes_;
}

bool TraceJournal::unsynced() const {
  std::lock_guard lock(mutex_);
  return unsynced_;
}

// Hands out a duplicate descriptor so that the slow sync can run without the mutex, and even
// across a close or move_aside. The flags are cleared here, before the sync: an append that
// arrives meanwhile sets `unsynced_` again and is not lost. A caller whose sync fails has to
// report it with sync_failed.
Result<std::optional<platform::UniqueFd>> TraceJournal::begin_sync(bool &new_name) {
  std::lock_guard lock(mutex_);
  new_name = false;
  if (!unsynced_ || !fd_) return std::optional<platform::UniqueFd>();
  platform::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return platform::os_error(errno);
  new_name = new_name_;
  unsynced_ = false;
  new_name_ = false;
  return std::optional<platform::UniqueFd>(std::move(copy));
}

void TraceJournal::sync_failed(bool new_name) {
  std::lock_guard lock(mutex_);
  unsynced_ = true;
  // Combined rather than assigned, so a flag set since begin_sync is not wiped out.
  new_name_ = new_name_ || new_name;
}

// The rename comes first, so when it fails the journal is still open and nothing in memory has
// changed. Afterwards there is no open file, and appends fail until open has made the next
// journal.
Status TraceJournal::move_aside(const fs::path &root) {
  std::lock_guard lock(mutex_);
  TSY_TRY(platform::rename_no_replace(root / kTraceJournalName, root / kTrimmedJournalName));
  // Captures queued so far keep the lower number, which marks them as standing in the old journal.
  ++generation_;
  fd_ = platform::UniqueFd();
  bytes_ = opened_bytes_ = 0;
  unsynced_ = new_name_ = false;
  old_named_ = std::move(named_);
  old_named_known_ = named_known_;
  old_present_ = moved_aside_ = true;
  named_.clear();
  named_known_ = false;
  return {};
}

void TraceJournal::old_removed() {
  std::lock_guard lock(mutex_);
  old_named_.clear();
  old_present_ = false;
  old_named_known_ = true;
}

// Names are collected only while the set is complete; a partial set could not prove that a log is
// absent.
void TraceJournal::note_record(std::string_view log) {
  std::lock_guard lock(mutex_);
  if (named_known_) named_.emplace(log);
}

// False is the firm answer: neither journal names the log. True can also mean that the names of
// one of them are not known.
bool TraceJournal::may_name(std::string_view log) const {
  std::lock_guard lock(mutex_);
  const std::string name(log);
  if (!named_known_ || named_.contains(name)) return true;
  return old_present_ && (!old_named_known_ || old_named_.contains(name));
}

bool TraceJournal::old_exchanges_settled() const {
  std::lock_guard lock(mutex_);
  // A capture queued at generation 3 blocks this once move_aside has raised the count to 4, until
  // it is settled or appended again to the current journal.
  for (const auto &[id, generation] : queued_) {
    if (generation < generation_) return false;
  }
  return true;
}

std::uint64_t TraceJournal::new_capture_id() {
  std::lock_guard lock(mutex_);
  if (next_id_ == 0) {
    // Ids of another process that wrote this root are as unlikely to meet these as two
    // random draws of 64 bits; a counter from there never repeats within the process.
    if (auto drawn = platform::random_bytes(sizeof next_id_); drawn.ok() && drawn->size() == sizeof next_id_) {
      std::memcpy(&next_id_, drawn->data(), sizeof next_id_);
    } else {
      next_id_ = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 (static_cast<std::uint64_t>(::getpid()) << 40);
    }
  }
  // Zero means that no start was drawn yet, so a counter that wraps goes from the largest value
  // straight to 1.
  if (++next_id_ == 0) ++next_id_;
  return next_id_;
}

bool TraceJournal::append_captures(const std::vector<std::uint64_t> &ids, std::span<const std::string_view> framed) {
  std::lock_guard lock(mutex_);
  if (!fd_) return false;
  // A failed piece takes back the ones before it (`append_locked` cuts the file to where
  // the journal ended).
  const std::uint64_t before = bytes_;
  for (std::string_view piece : framed) {
    if (append_locked(piece).ok()) continue;
    // append_locked only takes back the piece that failed. With the journal at 100 bytes and
    // pieces of 40 and 60, a failure of the second leaves 140, and this brings it back to 100.
    bytes_ = before;
    while (::ftruncate(fd_.get(), static_cast<off_t>(bytes_)) != 0 && errno == EINTR) {
    }
    return false;
  }
  // Ids are queued only once every piece is in the file; an id already queued moves to the current
  // generation.
  for (std::uint64_t id : ids) queued_.insert_or_assign(id, generation_);
  return true;
}

void TraceJournal::note_queued_capture(std::uint64_t id, bool in_old) {
  std::lock_guard lock(mutex_);
  queued_.insert_or_assign(id, in_old ? generation_ - 1 : generation_);
}

void TraceJournal::capture_settled(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  queued_.erase(id);
}

bool TraceJournal::capture_queued(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return queued_.contains(id);
}

std::size_t TraceJournal::captures_queued() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

Result<JournalReplay> replay_trace_journal(const fs::path &root) {
  JournalReplay out;
  std::vector<JournalEntry> entries;
  // Where the current journal's entries begin among them.
  std::size_t current_from = 0;
  // The trimmed journal is the older one and goes first, so that voids and removals in the current
  // journal act on the records before them.
  for (std::string_view name : {kTrimmedJournalName, kTraceJournalName}) {
    // Set on each round, even when the file is missing, so the last value counts. With 5 trimmed
    // entries and 3 current ones it ends at 5.
    current_from = entries.size();
    const fs::path path = root / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    TSY_ASSIGN_OR_RETURN(auto contents, read_journal(path));
    if (contents.file_bytes != contents.sound_bytes) {
      TSY_ASSIGN_OR_RETURN(auto fd, platform::open_regular_file(path, O_RDWR));
      if (::ftruncate(fd.get(), static_cast<off_t>(contents.sound_bytes)) != 0) return platform::os_error(errno);
    }
    // Without its opening entry (an older writer's journal, or one cut before its first
    // entry was whole) it may not name every log behind the index.
    if (!contents.opened) out.complete = false;
    for (auto &entry : contents.entries) entries.push_back(std::move(entry));
  }
  // Collected from all record entries, including those later voided or removed, so this can list
  // more logs than are owed a line.
  std::set<std::string> named;
  for (const JournalEntry &entry : entries) {
    if (entry.kind == JournalEntryKind::record || entry.kind == JournalEntryKind::captured_record)
      named.insert(entry.log);
  }
  for (const std::string &log_text : named) {
    const fs::path log = log_text;
    if (lies_directly_in(log, root) && log.extension() == ".jsonl" && is_session_stem(log.stem().string()))
      out.logs.push_back(log);
  }
  // This moves only capture entries out of the vector; the records that owed_records points at
  // stay where they are.
  out.captures = undone_captures(entries, current_from);
  for (const auto &[log_text, records] : owed_records(entries)) {
    if (records.empty()) continue;
    const fs::path log = log_text;
    // Only a session log of this root: the entry names nothing else to write.
    if (!lies_directly_in(log, root) || log.extension() != ".jsonl" || !is_session_stem(log.stem().string())) {
      out.failures.push_back(log_text + ": " + kIndexPathEscapesRoot);
      continue;
    }
    // Blocks go before lines, so no line is appended that refers to a block the store could not
    // take. A failure is noted for its log and the other logs are still replayed.
    Status replayed = replay_blocks(log, records);
    if (replayed.ok()) {
      auto appended = replay_lines(log, records);
      if (appended.ok()) out.lines += *appended;
      if (!appended.ok()) replayed = fail(appended.error());
    }
    if (!replayed.ok()) out.failures.push_back(log_text + ": " + replayed.error());
  }
  return out;
}

Status remove_trace_journals(const fs::path &root) {
  // Oldest first: if this stops halfway, the current journal still has its voids and removals. The
  // other order could leave old records to be replayed without them.
  for (std::string_view name : {kTrimmedJournalName, kTraceJournalName}) {
    const fs::path path = root / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return fail(std::string(platform::kNotRegularFile));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
  }
  return {};
}

// Carries over nothing but an opening entry and the given captures, so records in either journal
// have to be replayed before this. It works by path: a TraceJournal already open here would go on
// appending to the replaced file.
Status rewrite_trace_journal(const fs::path &root, const std::vector<JournalEntry> &captures) {
  std::string text;
  append_opening_entry(text);
  for (const JournalEntry &capture : captures) {
    append_capture_entry(text, capture.capture, capture.session_key,
                         [&](std::string &out) { out.append(capture.exchange); });
  }
  const fs::path next = root / kRewrittenJournalName;
  // A file left by an interrupted rewrite would make the exclusive create below fail.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
  {
    TSY_ASSIGN_OR_RETURN(auto fd, platform::open_regular_file(next, O_WRONLY | O_CREAT | O_EXCL, 0600));
    TSY_TRY(platform::write_all(fd.get(), text));
    // Synced before the rename, so that after a power cut the journal's name does not lead to a
    // file whose contents never arrived.
    TSY_TRY(platform::data_sync_fd(fd.get()));
  }
  if (::rename(next.c_str(), (root / kTraceJournalName).c_str()) != 0) return platform::os_error(errno);
  const fs::path old = root / kTrimmedJournalName;
  // Only now, with the new journal in place, can the trimmed one go: until the rename it may hold
  // the only copy of a carried capture.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return platform::os_error(errno);
  platform::UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return platform::os_error(errno);
  // The rename and the unlink are changes to the directory, and syncing the file did not cover
  // them.
  return platform::full_sync_fd(directory.get());
}

}  // namespace tessary::trace
