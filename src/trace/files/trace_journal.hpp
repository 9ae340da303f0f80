#pragma once
// The trace's crash journal: `trace-journal` in the trace root (mode 600, never opened
// through a symbolic link), a file of this implementation beside the session files.
//
// An exchange goes to the journal before its answer ends for its client: the request
// appends what its record is built from (a capture entry, one append and no sync), and
// only then is the record queued for the writer (record_writer.hpp). A process killed
// at any moment after that loses nothing the client received in full: the next holder
// of the write lease builds the records of the exchanges the journal holds whose
// records it does not.
//
// A record written in detail goes to the journal before its session files, as one entry
// holding what they get: the log's path, the session key, the record's turn, the line as
// stored and the content blocks the record added to the session's store (as the store
// keeps them), and the exchange it was built from (which is then dealt with). The writer
// makes a group of records, from any number of sessions, durable with one fdatasync of
// the journal, and only then reports them written; the session logs and content stores
// are written without syncs of their own (trace_commit.hpp). After a crash the next
// holder of the write lease replays what the session files lack (`replay_trace_journal`),
// before the index catches up with the logs.
//
// Once the session files an entry covers are on stable storage, the entry is no longer
// needed. The writer trims the journal by renaming it `trace-journal.old`, starting a new
// one and syncing the trace root's file system; the old one is removed once that sync
// succeeded and every exchange journaled in it has been dealt with. A replay reads the
// old one first.
//
// Format: entries one after another, each a 4-byte payload length and the payload's
// 4-byte CRC-32C (both little-endian), then the payload. A payload is a kind byte and
// its fields, numbers as 8 bytes little-endian and texts as such a length and the bytes:
// - record: log path, session key, turn, whether the record created the content store,
//   line, number of blocks, then each block's hash, text length and zstd frame;
// - removal: log path (the session's files were removed: entries of that log before it
//   are not replayed, so a deleted session never comes back);
// - void: log path and turn (a record whose line could not be written after its entry);
// - opening: an empty log path. The first entry of every journal this writer starts: the
//   journal then names every session log written since the index was last saved, since
//   a trim only begins right after a save. Recovery reads only those logs; a journal
//   without it (an older writer's) has it read every log of the root;
// - capture: an empty log path, the exchange's id (never 0), its session key and the
//   exchange as the request captured it (its own format, trace_record_capture.hpp);
// - captured record: a record entry (its fields follow the id) that deals with the
//   exchange of that id;
// - capture done: an empty log path and the id of an exchange the writer dealt with
//   without a line (a usage summary, a record it could not write).
// Reading stops at the first entry that is cut short or fails its checksum; what follows
// is a tail a crash left and is cut off.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"
#include "trace/files/trace_content.hpp"

namespace tessary::trace {

inline constexpr std::string_view kTraceJournalName = "trace-journal";
inline constexpr std::string_view kTrimmedJournalName = "trace-journal.old";
// A trim is due once the journal holds this many bytes (what a replay reads at most,
// give or take a group), or has held entries this long since the last trim.
inline constexpr std::uint64_t kJournalTrimBytes = std::uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kJournalTrimInterval{2000};

enum class JournalEntryKind : std::uint8_t {
  record = 1,
  removal = 2,
  void_record = 3,
  opening = 4,
  capture = 5,
  captured_record = 6,
  capture_done = 7,
};

struct JournalEntry {
  JournalEntryKind kind = JournalEntryKind::record;
  std::string log;
  std::string session_key;
  std::uint64_t turn = 0;
  bool created_store = false;
  std::string line;
  std::vector<StoredContentBlock> blocks;
  // Capture, captured record, capture done: the exchange's id.
  std::uint64_t capture = 0;
  // Capture: the exchange as captured.
  std::string exchange;
};

// The entry texts, appended to `out` framed.
void append_record_entry(std::string &out, std::string_view log, std::string_view session_key, std::uint64_t turn,
                         bool created_store, std::string_view line, const std::vector<StoredContentBlock> &blocks);
void append_removal_entry(std::string &out, std::string_view log);
void append_void_entry(std::string &out, std::string_view log, std::uint64_t turn);
void append_opening_entry(std::string &out);
// A record entry that deals with the exchange `capture` (a plain record entry when 0).
void append_captured_record_entry(std::string &out, std::uint64_t capture, std::string_view log,
                                  std::string_view session_key, std::uint64_t turn, bool created_store,
                                  std::string_view line, const std::vector<StoredContentBlock> &blocks);
void append_capture_done_entry(std::string &out, std::uint64_t capture);
// A capture entry whose exchange text `write_exchange` appends to the string it is given.
void append_capture_entry(std::string &out, std::uint64_t capture, std::string_view session_key,
                          const std::function<void(std::string &)> &write_exchange);
// The same entry for an exchange text given in pieces, which stay where they are: the
// entry's own fields are appended to `out`, and the entry is `out`'s new bytes followed
// by the pieces.
void append_capture_entry_head(std::string &out, std::uint64_t capture, std::string_view session_key,
                               std::span<const std::string_view> exchange);

// The fields of an exchange as journaled, written and read as the entries' own: numbers
// as 8 bytes little-endian, texts as such a length and the bytes.
void put_journal_number(std::string &out, std::uint64_t value);
void put_journal_text(std::string &out, std::string_view text);
class JournalFieldReader {
 public:
  explicit JournalFieldReader(std::string_view fields) : rest_(fields) {}
  std::optional<std::uint64_t> number();
  std::optional<std::string> text();
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct JournalContents {
  std::vector<JournalEntry> entries;
  // The first entry is an opening one (an empty file has none).
  bool opened = false;
  // Bytes of whole, sound entries from the start; the rest of the file is a tail.
  std::uint64_t sound_bytes = 0;
  std::uint64_t file_bytes = 0;
};
// The entries of a journal file (none when it does not exist).
Result<JournalContents> read_journal(const std::filesystem::path &path);

// The journal the writer appends to, shared with the requests that journal their
// exchanges: its own lock, taken alone or after the store's. Opened and closed only by
// the holder of the write lease, under the store's lock.
class TraceJournal {
 public:
  // Opens (creating when missing) the root's journal for appending; a tail a crash left
  // is cut off first. A journal it starts (or finds empty) gets its opening entry.
  Status open(const std::filesystem::path &root);
  // Closes it; it stays on disk. Exchanges are then no longer journaled.
  void close();
  bool is_open() const;
  // Appends framed entries whole or not at all.
  Status append(std::string_view entries);
  std::uint64_t bytes() const;
  // Bytes appended since it was opened.
  std::uint64_t appended_bytes() const;
  // Appended to since its last sync.
  bool unsynced() const;
  // A descriptor of its own for the sync of everything appended so far, which counts as
  // synced from now on; `new_name` is set when the journal was created since the trace
  // root's directory was last synced. None when nothing waits for a sync.
  Result<std::optional<platform::UniqueFd>> begin_sync(bool &new_name);
  // That sync failed: what it covered waits for the next one.
  void sync_failed(bool new_name);
  // Moves the journal aside as `trace-journal.old` and opens a new one. The exchanges
  // journaled so far count as the old journal's.
  Status move_aside(const std::filesystem::path &root);
  // No exchange journaled before the last `move_aside` is still to be dealt with.
  bool old_exchanges_settled() const;
  // The old journal was removed.
  void old_removed();

  // A record entry for `log` is about to be appended.
  void note_record(std::string_view log);
  // Whether this journal or the old one may hold a record entry for `log`: only such a
  // record can bring a deleted session back in a replay. Always so for a journal this
  // writer did not start, whose entries it never read.
  bool may_name(std::string_view log) const;

  // An id for an exchange about to be journaled: never 0, and unique across the
  // processes that write one trace root (a random start, then counted).
  std::uint64_t new_capture_id();
  // Appends capture entries (`framed`, the pieces in order) for the exchanges `ids`, whole
  // or not at all, and counts them queued; false when the journal is closed or the append
  // failed: they are then not journaled.
  bool append_captures(const std::vector<std::uint64_t> &ids, std::span<const std::string_view> framed);
  // Exchanges found in the journal just opened (or in the old one, `in_old`) whose
  // records were queued again.
  void note_queued_capture(std::uint64_t id, bool in_old);
  // The writer dealt with the exchange (or it was turned away): no longer queued.
  void capture_settled(std::uint64_t id);
  // Queued in this process: journaled and not yet dealt with.
  bool capture_queued(std::uint64_t id) const;
  std::size_t captures_queued() const;

 private:
  Status append_locked(std::string_view entries);

  mutable std::mutex mutex_;
  platform::UniqueFd fd_;
  std::uint64_t bytes_ = 0;
  std::uint64_t opened_bytes_ = 0;
  bool unsynced_ = false;
  bool new_name_ = false;
  // Queued exchanges by id, with the journal (its generation) they were appended to.
  std::unordered_map<std::uint64_t, std::uint64_t> queued_;
  std::uint64_t generation_ = 1;
  std::uint64_t next_id_ = 0;
  // The logs the record entries of this journal name, and of the old one; a `*_known_`
  // false stands for any log.
  std::unordered_set<std::string> named_;
  bool named_known_ = false;
  std::unordered_set<std::string> old_named_;
  bool old_named_known_ = false;
  bool old_present_ = false;
  // `move_aside` just moved `named_` to `old_named_`: the next `open` keeps them.
  bool moved_aside_ = false;
};

struct JournalReplay {
  // Lines appended to session logs.
  std::size_t lines = 0;
  // Logs that could not be brought up to date, with the reason.
  std::vector<std::string> failures;
  // The session logs of the root the journals name (records written since the index was
  // last saved), in name order.
  std::vector<std::filesystem::path> logs;
  // Every journal read starts with its opening entry: no other log can be behind the
  // index. True when there is no journal.
  bool complete = true;
  // The exchanges journaled and never dealt with, in journal order, each once (its
  // capture entry, with `in_old` set when it stood in the old journal).
  struct Capture {
    JournalEntry entry;
    bool in_old = false;
  };
  std::vector<Capture> captures;
};
// Brings the session files up to date with the root's journals (the old one first):
// every record's blocks go into its session's store, and the lines of records newer than
// its log's last whole line are appended in turn order. Running it again changes nothing.
Result<JournalReplay> replay_trace_journal(const std::filesystem::path &root);
// Removes the root's journals (their records' files are on stable storage).
Status remove_trace_journals(const std::filesystem::path &root);
// Leaves `trace-journal` holding its opening entry and these capture entries alone, and
// no old journal: written to a file of its own and synced, then renamed over the
// journal, so that a crash at any point leaves the captures journaled.
Status rewrite_trace_journal(const std::filesystem::path &root, const std::vector<JournalEntry> &captures);
// A rewrite a crash cut short leaves this file, removed by the next recovery.
inline constexpr std::string_view kRewrittenJournalName = "trace-journal.next";

}  // namespace tessary::trace
