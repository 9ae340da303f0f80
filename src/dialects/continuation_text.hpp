#pragma once
// The entries of a session document's "items" and "seals" maps, kept compactly beside
// the parsed document, and its stored text made from them. A session document gains an
// entry per answer item, so the entries are most of what a remembered conversation
// holds: parsed, each costs several hundred bytes of nodes and strings. Here an entry of
// the usual shape ({"at", "owner"} and, for seals, "source") is its key, its time and a
// reference to its owner's text, shared by every entry of that owner; any other entry is
// kept as its stored text. An entry is parsed again only when a reader asks for it.
//
// Once the pieces are made, each map stays in the document as an empty object that
// marks its place, and the entries live in the pieces alone: they change through
// `note_entry` and `evict_oldest`, and are read through `entry` (or
// `session_document_entry`). The text is byte for byte what base::stored_json writes for
// the document with its entries; a map that is not an empty object in the document at
// that time (replaced behind the pieces' back) is written as the document has it.
//
// A map that reached its cap also keeps its entries by age from then on, so evicting the
// oldest entries past the cap costs a step per evicted entry instead of a pass over the
// map.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

class SessionDocumentText {
 public:
  // The maps of a session document kept per entry.
  static constexpr const char *kItems = "items";
  static constexpr const char *kSeals = "seals";

  // Takes the entries of the document's maps that are objects, leaving each map empty.
  explicit SessionDocumentText(nlohmann::json &doc);
  SessionDocumentText(const SessionDocumentText &) = delete;
  SessionDocumentText &operator=(const SessionDocumentText &) = delete;

  // After doc[map][key] was set or erased: the entries set in doc[map] move into the
  // pieces (doc[map] becomes an object if it was not one), and `key`, when doc[map] no
  // longer has it, is erased from them.
  void note_entry(nlohmann::json &doc, const char *map, const std::string &key);

  // Erases the entries with the oldest "at" until the map holds at most `cap` (entries
  // without a numeric "at" count as oldest; ties go by key). Entries set in doc[map] and
  // not noted are taken in first.
  void evict_oldest(nlohmann::json &doc, const char *map, std::size_t cap);

  // The entry `key` of the map, parsed; null when there is none.
  nlohmann::json entry(const char *map, const std::string &key) const;
  // Whether the pieces hold the map's entries (its place in the document is kept empty).
  bool holds(const char *map) const;
  // Sets every entry of the map in `members`.
  void append_entries(const char *map, nlohmann::json &members) const;
  std::size_t size(const char *map) const;

  // The document's stored text.
  std::string text(const nlohmann::json &doc) const;

  // About what the pieces hold in memory: their nodes, keys and texts.
  std::size_t bytes_held() const;
  // What the document and its pieces hold in memory together.
  std::size_t document_bytes_held(const nlohmann::json &doc) const;

 private:
  static constexpr std::uint32_t kStoredText = ~std::uint32_t{0};
  struct Entry {
    std::uint64_t at = 0;  // "at" when it is an unsigned number, else 0
    // The owner's place in owners_, or kStoredText when `text` is the whole value.
    std::uint32_t owner = kStoredText;
    // The key is written as it is between quotes (plain printable ASCII).
    bool plain_key = false;
    // The value as stored (kStoredText), or the stored text of "source" when the entry
    // has one; null otherwise.
    std::unique_ptr<std::string> text;
  };
  struct AgeOrder {
    using is_transparent = void;
    bool operator()(const std::pair<std::uint64_t, const std::string *> &a,
                    const std::pair<std::uint64_t, const std::string *> &b) const {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    }
  };
  struct Entries {
    bool held = false;
    std::map<std::string, Entry, std::less<>> entries;
    // The entries by age, once the map has reached its cap (evict_oldest).
    std::set<std::pair<std::uint64_t, const std::string *>, AgeOrder> by_age;
    bool by_age_kept = false;
    std::size_t bytes = 0;       // what the entries hold (entry_bytes)
    std::size_t text_bytes = 0;  // about what their stored text takes (stored_size)
  };
  struct Owner {
    std::string value;
    std::string stored;  // as the stored text writes it
    std::string member;  // the member after "at" in an entry's stored text
  };

  Entries *entries_of(std::string_view map);
  const Entries *entries_of(std::string_view map) const;
  // Moves the entries set in doc[map] into the pieces.
  void take_entries(nlohmann::json &doc, const char *map);
  void put(Entries &entries, const std::string &key, const nlohmann::json &value);
  void erase(Entries &entries, std::map<std::string, Entry, std::less<>>::iterator at);
  // The value's stored text when it stands in a map of the document.
  void append_value(std::string &out, const Entry &entry) const;
  // The map's entries as the stored text writes them between its braces.
  void append_entries_text(std::string &out, const Entries &entries) const;
  // About the size of the entry's stored text, key included.
  std::size_t stored_size(const std::string &key, const Entry &entry) const;
  static std::size_t entry_bytes(const std::string &key, const Entry &entry);

  Entries items_;
  Entries seals_;
  // The owners entries name: a conversation has one or a few.
  std::vector<Owner> owners_;
};

// The entry doc[map][key] of a session document, from its pieces when they hold the
// map; null when there is none.
nlohmann::json session_document_entry(const nlohmann::json &doc, const SessionDocumentText *pieces, const char *map,
                                      const std::string &key);
// A copy of the document with its maps' entries back in it, for a caller that changes it
// apart from the pieces.
nlohmann::json whole_session_document(const nlohmann::json &doc, const SessionDocumentText *pieces);

}  // namespace tessary::dialects
