#pragma once
// The session entries of the index ("sessions" of index.json), held apart from the
// index tree. A tree costs several times its compact text (about 4.7 KB against 1 KB for
// a typical entry), and with a session per request the history grows by one entry per
// record: each entry is kept as its compact JSON text, with the few members that the
// session lookups, the log paths and the running totals read decoded beside it. Whoever
// needs the whole entry parses it (`at`), or edits it through `Edit`, which writes it
// back.
//
// Entries set lately are held in memory. The others move to a file of the list's own
// (unlinked: it goes with the process, and nothing else reads it): their decoded members
// and their text, packed as a zstd frame made against a dictionary of the list (the
// texts of a few entries, which are nearly alike). What stays in memory of such an
// entry is where its bytes lie, so that the list costs a few bytes per session however
// long the history grows; reading one reads those bytes back. The file is only a place
// to keep what memory held: the index's files stay the truth, written from the list as
// before. A list whose file cannot be written keeps its entries in memory.
//
// The list also notes which positions changed since the last `take_changes`, for a
// reader that keeps its own figures up to date from them (session_page_index.hpp).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::trace {

// What the list decodes of each entry when it is set: the members the session lookups,
// the log paths, the running totals and the dashboard's session list (before the
// overlays) read. With a session per request there is one of these per record of the
// history, so it is kept small: the numbers in a fixed row, the texts in one buffer.
// Each member the entry lacks reads as unset, so that an overlay's member can stand in
// for it as the session list resolves them.
class SessionEntryFields {
 public:
  SessionEntryFields() = default;
  // `log_prefix`, when given, is a text shared between entries: a "jsonlPath" of that
  // text followed by the entry's id and ".jsonl" is kept as a reference to it.
  explicit SessionEntryFields(const nlohmann::json &entry,
                              const std::shared_ptr<const std::string> &log_prefix = nullptr);

  bool is_object() const { return has(kObject); }
  // "id" when it is text.
  bool has_id() const { return has(kId); }
  std::string_view id() const { return part(kIdText); }
  // "source" and "clientConversationKey" (null when absent).
  bool has_source() const { return source_kind_ != kAbsent; }
  nlohmann::json source() const { return member_value(source_kind_, kSourceText); }
  bool source_equals(const nlohmann::json &value) const { return member_equals(source_kind_, kSourceText, value); }
  bool has_conversation_key() const { return key_kind_ != kAbsent; }
  nlohmann::json conversation_key() const { return member_value(key_kind_, kKeyText); }
  bool conversation_key_equals(const nlohmann::json &value) const { return member_equals(key_kind_, kKeyText, value); }
  // The key when it is text, else none.
  std::optional<std::string_view> conversation_key_text() const;
  // "jsonlPath" when it is text.
  bool has_log() const { return has(kLog); }
  std::string log() const;
  // "updatedAt" when it is text, else empty.
  std::string_view updated_at() const { return part(kUpdatedText); }
  // "traceCount" when it is a non-negative integer, else 0.
  std::uint64_t trace_count() const { return trace_count_; }

  // "hidden": true (`has_hidden`: the entry has the member).
  bool has_hidden() const { return has(kHasHidden); }
  bool hidden() const { return has(kHidden); }
  // "totalTokens" when it is a number.
  bool has_tokens() const { return has(kHasTokens); }
  std::optional<double> tokens() const;
  // What "usageByModel" costs (`session_cost_usd`).
  bool has_usage() const { return has(kHasUsage); }
  std::optional<double> cost() const;
  // "titlePromptHash" when it is text.
  bool has_title_hash() const { return has(kHasTitleHash); }
  std::optional<std::string> title_hash() const { return digest_part(kTitleHash, kTitleText); }
  // The digest of "firstPrompt" trimmed, when that is text with something in it.
  bool has_prompt() const { return has(kHasPrompt); }
  std::optional<std::string> prompt_digest() const { return digest_part(kPromptDigest, kPromptText); }
  // "firstPromptHash" when it is text.
  bool has_whole_prompt_hash() const { return has(kHasWholeHash); }
  std::optional<std::string> whole_prompt_hash() const { return digest_part(kWholeHash, kWholeText); }
  // The entry's usage is current and it was classified by the current rules (its
  // "captureClassificationVersion" is 1 and `usage_cache_is_current` holds): a usage
  // refresh has nothing to do for it.
  bool usage_settled() const { return has(kUsageSettled); }
  // "startedAt" as Unix ms, when it is a time.
  bool has_started() const { return has(kHasStarted); }
  std::optional<std::int64_t> started_ms() const;

  // Heap bytes held beyond the row itself.
  std::size_t heap_bytes() const;

 private:
  friend class SessionEntryList;
  // Its bytes as the list's file keeps them (`prefix`: the number of its log prefix, 0
  // for none), and back; false when they are not such bytes. Read in the process that
  // wrote them only.
  void write_bytes(std::string &out, std::uint32_t prefix) const;
  static bool read_bytes(std::string_view in, SessionEntryFields &out, std::uint32_t &prefix);

  // Flags.
  enum : std::uint32_t {
    kObject = 1u << 0,
    kId = 1u << 1,
    kLog = 1u << 2,
    // "jsonlPath" is the shared prefix, the id and ".jsonl".
    kLogFromPrefix = 1u << 3,
    kHasHidden = 1u << 4,
    kHidden = 1u << 5,
    kHasTokens = 1u << 6,
    kTokens = 1u << 7,
    kHasUsage = 1u << 8,
    kCost = 1u << 9,
    kHasTitleHash = 1u << 10,
    kTitleHash = 1u << 11,
    kHasPrompt = 1u << 12,
    kPromptDigest = 1u << 13,
    kHasWholeHash = 1u << 14,
    kWholeHash = 1u << 15,
    kHasStarted = 1u << 16,
    kStarted = 1u << 17,
    // The part is a SHA-256 hex digest (lower case), held as its 32 bytes.
    kTitleBytes = 1u << 18,
    kPromptBytes = 1u << 19,
    kWholeBytes = 1u << 20,
    kUsageSettled = 1u << 21,
  };
  // How "source" and "clientConversationKey" are held: absent, null, text (in the
  // buffer), or any other value as its compact JSON text.
  enum : std::uint8_t { kAbsent, kNull, kText, kOtherJson };
  // The texts in the buffer, in this order.
  enum Part : std::uint8_t {
    kIdText,
    kUpdatedText,
    kSourceText,
    kKeyText,
    kLogText,
    kTitleText,
    kPromptText,
    kWholeText,
    kPartCount
  };

  bool has(std::uint32_t flag) const { return (flags_ & flag) != 0; }
  std::string_view part(Part which) const;
  // A digest part: none unless `flag` is set.
  std::optional<std::string> digest_part(std::uint32_t flag, Part which) const;
  static std::uint32_t bytes_flag(Part which);
  nlohmann::json member_value(std::uint8_t kind, Part which) const;
  bool member_equals(std::uint8_t kind, Part which, const nlohmann::json &value) const;

  // The texts one after another; `ends_[i]` is where part i ends.
  std::string texts_;
  std::shared_ptr<const std::string> log_prefix_;
  std::uint64_t trace_count_ = 0;
  std::int64_t started_ms_ = 0;
  double tokens_ = 0;
  double cost_ = 0;
  std::uint32_t ends_[kPartCount] = {};
  std::uint32_t flags_ = 0;
  std::uint8_t source_kind_ = kAbsent;
  std::uint8_t key_kind_ = kAbsent;
};

// Where each session id stood in a list when last looked up, by a 64-bit digest of the
// id: one digest and one position per session in a flat table, rather than its id or a
// map node. A position found here is a guess: the caller checks that the entry there has
// the id, since the list may have changed, and two ids may share a digest.
class SessionPositionMap {
 public:
  std::optional<std::size_t> find(std::string_view id) const;
  // `map[id] = position` notes `position` for `id`.
  class Noting {
   public:
    Noting &operator=(std::size_t position) {
      map_.put(digest_, position, true);
      return *this;
    }

   private:
    friend class SessionPositionMap;
    Noting(SessionPositionMap &map, std::uint64_t digest) : map_(map), digest_(digest) {}
    SessionPositionMap &map_;
    std::uint64_t digest_;
  };
  Noting operator[](std::string_view id) { return Noting(*this, digest(id)); }
  // Notes `position` for `id` unless its digest is noted already (false then).
  bool emplace(std::string_view id, std::size_t position) { return put(digest(id), position, false); }
  std::size_t size() const { return used_; }
  // The entries at `removed` (ascending) left the list: their ids go, and the positions
  // after them move down.
  void remove_positions(const std::vector<std::size_t> &removed);
  void clear() {
    digests_ = {};
    positions_ = {};
    used_ = 0;
  }
  std::size_t bytes_held() const {
    return digests_.capacity() * sizeof(std::uint64_t) + positions_.capacity() * sizeof(std::uint32_t);
  }

 private:
  // Never 0, which marks a free slot.
  static std::uint64_t digest(std::string_view id);
  // The slot holding `digest`, or the free one it would go to.
  std::size_t slot_of(std::uint64_t digest) const;
  bool put(std::uint64_t digest, std::size_t position, bool replace);
  std::vector<std::uint64_t> digests_;
  std::vector<std::uint32_t> positions_;
  std::size_t used_ = 0;
};

// Where lists put the entries they move out of memory: a directory on the disk the
// history lives on (the trace root). Until it is set, the system's temporary directory.
void set_session_spill_directory(const std::filesystem::path &directory);

class SessionEntryList {
 public:
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // The entry at `position`, parsed.
  nlohmann::json at(std::size_t position) const;
  // Its compact JSON text.
  std::string text(std::size_t position) const;
  // Its decoded members (a copy: an entry kept on file is read back).
  SessionEntryFields fields(std::size_t position) const;
  // Whether the entry's "id" is the text `id` (read where a held entry keeps it, without
  // a copy of its members).
  bool id_at(std::size_t position, std::string_view id) const;
  // Replaces the entry at `position`.
  void set(std::size_t position, const nlohmann::json &entry);
  // Replaces the entry at `position` as `set` does, but keeps it as the tree it is: its
  // text is written when something reads it (`text`, the file, ...) or once
  // `kStagedTrees` other entries were staged after it, and `at` answers a copy of the
  // tree instead of parsing the text. For a writer that changes a few entries again and
  // again (the records of the sessions in use, taking turns). Answers the tree kept,
  // valid until the list is next read for text or changed.
  const nlohmann::json &stage(std::size_t position, nlohmann::json entry);
  // The tree kept of the entry at `position` while it is staged (none otherwise), to be
  // changed in place instead of copied out and staged again; `restage` takes the change
  // in. Valid as `stage`'s answer is.
  nlohmann::json *staged_tree(std::size_t position);
  // After a change to `staged_tree(position)`: the entry is set as `stage` sets it, its
  // decoded members and the running count taken from the tree as it is now.
  const nlohmann::json &restage(std::size_t position);
  // How many entries keep their trees at most while staged: a tree costs several times
  // the text, and a writer changes only the entries of the sessions in use.
  static constexpr std::size_t kStagedTrees = 128;
  void push_back(const nlohmann::json &entry);
  void insert(std::size_t position, const nlohmann::json &entry);
  // Removes the entries at `positions` (ascending, each listed).
  void erase_positions(const std::vector<std::size_t> &positions);
  void erase(std::size_t position) { erase_positions({position}); }
  void clear();
  // The whole list as one array (a copy: for callers that work on every entry at once).
  nlohmann::json to_json() const;
  // The list as bytes for a later run of the same build to take up again (`read_image`):
  // each entry's decoded members and its text packed against the list's dictionary, as
  // the list's file keeps them, and the running counts, so that taking it up again
  // parses no entry. False when an entry kept on file could not be read back.
  bool write_image(std::string &out);
  // Replaces the list with the one an image at the front of `in` holds, and moves `in`
  // past it; false when the bytes are not such an image (the list is then empty). The
  // image lies in the file `file` (a descriptor the list keeps) at `file_offset`: its
  // entries are read from there, as from the list's own file, and none is copied.
  bool read_image(std::string_view &in, int file, std::uint64_t file_offset);
  // Replaces the list with the elements of `entries` (an array; anything else empties it).
  void assign(const nlohmann::json &entries);
  // The sum of every entry's `trace_count` (kept as entries change).
  std::uint64_t total_trace_count() const;
  // How many entries are not `usage_settled` (kept as entries change).
  std::uint64_t unsettled_count() const { return unsettled_; }
  // Heap bytes the list holds (buffers counted at their capacity).
  std::size_t bytes_held() const;
  bool operator==(const SessionEntryList &other) const;
  // How many entries are kept on file (packed).
  std::size_t packed_count() const;
  // Entries read back from the file so far, and entries parsed from their text (`at`,
  // `edit`): what passes over the list cost.
  std::uint64_t file_reads() const { return file_reads_; }
  std::uint64_t parses() const { return parses_; }
  // False once an entry kept on file could not be read back (it then reads as null): the
  // list no longer holds every entry, and must not be written out as the index.
  bool intact() const;
  // Bytes of the list's file no entry names any more (entries set again or removed since
  // they moved there); the file is written anew once they are most of it.
  std::uint64_t dead_file_bytes() const { return dead_bytes_; }

  // The entry at `position` as a tree to change in place; written back when the edit
  // ends.
  class Edit {
   public:
    Edit(SessionEntryList &list, std::size_t position) : list_(list), position_(position), entry_(list.at(position)) {}
    Edit(const Edit &) = delete;
    Edit &operator=(const Edit &) = delete;
    ~Edit() { list_.set(position_, entry_); }
    nlohmann::json &operator*() { return entry_; }
    nlohmann::json *operator->() { return &entry_; }

   private:
    SessionEntryList &list_;
    std::size_t position_;
    nlohmann::json entry_;
  };
  Edit edit(std::size_t position) { return Edit(*this, position); }

  // What changed since the last call: the entries removed, by the positions they held
  // in the list as it stood at the last call (ascending), and the positions set or added
  // since (ascending, once each, in the list as it is now; a reader applies the removals
  // first); or `all` when entries were inserted (positions moved up), the list was
  // replaced, or more changed than is worth listing.
  struct Changes {
    bool all = false;
    std::vector<std::size_t> positions;
    std::vector<std::size_t> removed;
  };
  Changes take_changes();

 private:
  struct Packing;
  class SpillFile;
  // An entry held in memory.
  struct HeldEntry {
    // Empty while `tree` holds the entry (a staged one).
    mutable std::string text;
    mutable std::optional<nlohmann::json> tree;
    SessionEntryFields fields;
    // When it was last set (in sets of the list), for choosing what moves to the file.
    std::uint32_t set_at = 0;
  };
  // An entry's bytes in the file: its decoded members, then its text (packed or not).
  struct FileRecord {
    SessionEntryFields fields;
    std::string text;
  };

  // The entry's text, written from its tree first when it is a staged one.
  static const std::string &held_text(const HeldEntry &held);
  // An entry's figures join (or leave) the running counts.
  void count_in(const SessionEntryFields &fields);
  void count_out(const SessionEntryFields &fields);
  void note_changed(std::size_t position);
  // The entries at `positions` (ascending, in the list as it stood) were removed.
  void note_removed(const std::vector<std::size_t> &positions);
  void note_moved();
  // Holds `entry` in memory under a new key; the slot naming it.
  std::uint64_t hold(const nlohmann::json &entry);
  // Marks the entry at `position` as set now; moves the entries not set lately to the
  // file once enough of them are held.
  void note_set(std::size_t position);
  // Notes `key` as staged last; the entry staged longest ago beyond `kStagedTrees` gets
  // its text and lets its tree go.
  void note_staged(std::uint64_t key);
  // Drops `key` from the staged ones (its entry went, or moved to the file).
  void forget_staged(std::uint64_t key);
  void spill_old_entries();
  // Writes the file anew with only the entries still on it.
  void compact_file();
  // Forgets the slot's entry (held or on file), for a slot that is replaced or removed.
  void release_slot(std::uint64_t slot);
  std::optional<FileRecord> read_record(std::uint64_t slot, bool with_text) const;
  std::string record_bytes(const HeldEntry &held, const std::string &packed_text);
  // The members of `entry` the list keeps decoded.
  SessionEntryFields decode_fields(const nlohmann::json &entry);

  // Entries set within this many of the last sets stay in memory.
  static constexpr std::uint32_t kPlainRecent = 512;

  // Per entry (in a deque: a list that grows by one entry per record neither leaves
  // half of a doubled buffer unused nor holds two buffers while it moves to a larger
  // one): either `kHeldSlot` and the key of the entry in `held_`, or where its record
  // lies in the file (offset and length).
  std::deque<std::uint64_t> slots_;
  std::unordered_map<std::uint64_t, HeldEntry> held_;
  std::uint64_t next_key_ = 0;
  // The keys of the held entries staged last, oldest first (those kept as trees, if still
  // held and not read for text since), at most `kStagedTrees`.
  std::deque<std::uint64_t> staged_keys_;
  std::uint32_t sets_ = 0;
  // The dictionary packed entries are made against (made at the first move to the file,
  // kept by copies of the list).
  std::shared_ptr<const Packing> packing_;
  // Shared by copies of the list: it is only appended to.
  std::shared_ptr<SpillFile> file_;
  std::uint64_t live_bytes_ = 0;
  std::uint64_t dead_bytes_ = 0;
  // The log prefixes records on file name, by number.
  std::vector<std::shared_ptr<const std::string>> log_prefixes_;
  // What the last entry's log path held before its id (shared by the entries).
  std::shared_ptr<const std::string> log_prefix_;
  std::uint64_t total_traces_ = 0;
  std::uint64_t unsettled_ = 0;
  mutable std::uint64_t file_reads_ = 0;
  mutable std::uint64_t parses_ = 0;
  // Changes not yet taken.
  std::vector<std::size_t> changed_;
  // Removed since, as the last call counted them (ascending).
  std::vector<std::size_t> removed_;
  bool moved_ = true;
};

}  // namespace tessary::trace
