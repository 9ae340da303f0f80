#pragma once
// The session entries of the index ("sessions" of index.json), held apart from the
// index tree. A tree costs several times its compact text (about 4.7 KB against 1 KB for
// a typical entry), and with a session per request the history grows by one entry per
// record: each entry is kept as its compact JSON text, with the few members that the
// session lookups, the log paths and the running totals read decoded beside it. Whoever
// needs the whole entry parses it (`at`), or edits it through `Edit`, which writes it
// back.
//
// Entries not set lately are packed: their text becomes a zstd frame made against a
// dictionary of the list (the texts of a few entries, which are nearly alike), so an
// entry that no record touches any more costs a fraction of its text. Entries set
// lately stay plain, so a session that records keep changing is not packed again at
// every change. `text` and `at` unpack as they read.
//
// The list also notes which positions changed since the last `take_changes`, for a
// reader that keeps its own figures up to date from them (session_page_index.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::trace {

// What the session list of the dashboard reads of an entry (before the overlays),
// decoded once when the entry is set. Each member the entry lacks is left unset, so that
// an overlay's member can stand in for it as the list resolves them.
struct SessionListingFields {
  // "hidden": true.
  bool hidden = false;
  bool has_hidden = false;
  // "totalTokens" when it is a number.
  std::optional<double> tokens;
  bool has_tokens = false;
  // What "usageByModel" costs (`session_cost_usd`).
  std::optional<double> cost;
  bool has_usage = false;
  // "titlePromptHash" when it is text.
  std::optional<std::string> title_hash;
  bool has_title_hash = false;
  // The digest of "firstPrompt" trimmed, when that is text with something in it.
  std::optional<std::string> prompt_digest;
  bool has_prompt = false;
  // "firstPromptHash" when it is text.
  std::optional<std::string> whole_prompt_hash;
  bool has_whole_prompt_hash = false;
  // "startedAt" as Unix ms, when it is a time.
  std::optional<std::int64_t> started_ms;
  bool has_started = false;
};

// What the list decodes of each entry when it is set.
struct SessionEntryFields {
  // "id" when it is text.
  std::string id;
  bool has_id = false;
  // "source" and "clientConversationKey" (null when absent); the entry has each.
  nlohmann::json source;
  nlohmann::json conversation_key;
  bool has_source = false;
  bool has_conversation_key = false;
  // "jsonlPath" when it is text.
  std::string log;
  bool has_log = false;
  // "updatedAt" when it is text, else empty.
  std::string updated_at;
  // "traceCount" when it is a non-negative integer, else 0.
  std::uint64_t trace_count = 0;
  bool is_object = false;
  SessionListingFields listing;
};

class SessionEntryList {
 public:
  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  // The entry at `position`, parsed.
  nlohmann::json at(std::size_t position) const;
  // Its compact JSON text.
  std::string text(std::size_t position) const;
  const SessionEntryFields &fields(std::size_t position) const { return fields_[position]; }
  // Replaces the entry at `position`.
  void set(std::size_t position, const nlohmann::json &entry);
  void push_back(const nlohmann::json &entry);
  void insert(std::size_t position, const nlohmann::json &entry);
  // Removes the entries at `positions` (ascending, each listed).
  void erase_positions(const std::vector<std::size_t> &positions);
  void erase(std::size_t position) { erase_positions({position}); }
  void clear();
  // The whole list as one array (a copy: for callers that work on every entry at once).
  nlohmann::json to_json() const;
  // Replaces the list with the elements of `entries` (an array; anything else empties it).
  void assign(const nlohmann::json &entries);
  // The sum of every entry's `trace_count` (kept as entries change).
  std::uint64_t total_trace_count() const;
  // Heap bytes the list holds (buffers counted at their capacity).
  std::size_t bytes_held() const;
  bool operator==(const SessionEntryList &other) const;
  // How many entries are packed.
  std::size_t packed_count() const;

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

  // What changed since the last call: the positions set or added (ascending, once
  // each), or `all` when entries were inserted or removed (positions moved), the list
  // was replaced, or more changed than is worth listing.
  struct Changes {
    bool all = false;
    std::vector<std::size_t> positions;
  };
  Changes take_changes();

 private:
  void note_changed(std::size_t position);
  void note_moved();
  // Marks the entry at `position` as set now; packs the entries not set lately once
  // enough of them are plain.
  void note_set(std::size_t position);
  void pack_old_entries();

  // Entries set within this many of the last sets stay plain.
  static constexpr std::uint32_t kPlainRecent = 512;
  struct Packing;

  // Each entry's compact text, or (starting with a zero byte) its packed frame.
  std::vector<std::string> texts_;
  // When each entry was last set (in sets of the list), for choosing what to pack.
  std::vector<std::uint32_t> set_at_;
  std::uint32_t sets_ = 0;
  std::size_t plain_ = 0;
  // The dictionary packed entries are made against (made at the first packing, kept by
  // copies of the list).
  std::shared_ptr<const Packing> packing_;
  std::vector<SessionEntryFields> fields_;
  std::uint64_t total_traces_ = 0;
  // Changes not yet taken.
  std::vector<std::size_t> changed_;
  bool moved_ = true;
};

}  // namespace tessary::trace
