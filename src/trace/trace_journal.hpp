#pragma once
// The trace's crash journal: `trace-journal` in the trace root (mode 600, never opened
// through a symbolic link), a file of this implementation beside the session files.
//
// A record written in detail goes to the journal first, as one entry holding what its
// session files get: the log's path, the session key, the record's turn, the line as
// stored and the content blocks the record added to the session's store (as the store
// keeps them). The writer makes a group of records, from any number of sessions, durable
// with one fdatasync of the journal, and only then reports them written; the session
// logs and content stores are written without syncs of their own (trace_commit.hpp).
// After a crash the next holder of the write lease replays what the session files lack
// (`replay_trace_journal`), before the index catches up with the logs.
//
// Once the session files an entry covers are on stable storage, the entry is no longer
// needed. The writer trims the journal by renaming it `trace-journal.old`, starting a new
// one and syncing the trace root's file system; the old one is removed once that sync
// succeeded. A replay reads the old one first.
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
//   without it (an older writer's) has it read every log of the root.
// Reading stops at the first entry that is cut short or fails its checksum; what follows
// is a tail a crash left and is cut off.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_io.hpp"
#include "trace/trace_content.hpp"

namespace tessary::trace {

inline constexpr std::string_view kTraceJournalName = "trace-journal";
inline constexpr std::string_view kTrimmedJournalName = "trace-journal.old";
// A trim is due once the journal holds this many bytes (what a replay reads at most,
// give or take a group), or has held entries this long since the last trim.
inline constexpr std::uint64_t kJournalTrimBytes = std::uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kJournalTrimInterval{2000};

enum class JournalEntryKind : std::uint8_t { record = 1, removal = 2, void_record = 3, opening = 4 };

struct JournalEntry {
  JournalEntryKind kind = JournalEntryKind::record;
  std::string log;
  std::string session_key;
  std::uint64_t turn = 0;
  bool created_store = false;
  std::string line;
  std::vector<StoredContentBlock> blocks;
};

// The entry texts, appended to `out` framed.
void append_record_entry(std::string &out, std::string_view log, std::string_view session_key, std::uint64_t turn,
                         bool created_store, std::string_view line, const std::vector<StoredContentBlock> &blocks);
void append_removal_entry(std::string &out, std::string_view log);
void append_void_entry(std::string &out, std::string_view log, std::uint64_t turn);
void append_opening_entry(std::string &out);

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

// The journal the writer appends to.
struct TraceJournal {
  platform::UniqueFd fd{};
  std::uint64_t bytes = 0;
  // Appended to since its last sync.
  bool unsynced = false;
  // Created since the trace root's directory was last synced.
  bool new_name = false;
};
// Opens (creating when missing) the root's journal for appending; a tail a crash left is
// cut off first. A journal it starts (or finds empty) gets its opening entry.
Status open_trace_journal(TraceJournal &journal, const std::filesystem::path &root);
// Appends framed entries whole or not at all.
Status append_to_journal(TraceJournal &journal, std::string_view entries);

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
};
// Brings the session files up to date with the root's journals (the old one first):
// every record's blocks go into its session's store, and the lines of records newer than
// its log's last whole line are appended in turn order. Running it again changes nothing.
Result<JournalReplay> replay_trace_journal(const std::filesystem::path &root);
// Removes the root's journals (their records' files are on stable storage).
Status remove_trace_journals(const std::filesystem::path &root);

}  // namespace tessary::trace
