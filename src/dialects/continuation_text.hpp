#pragma once
// The stored text of a session document kept in pieces, so that a publication costs in
// proportion to the entries it adds rather than to the document: each entry of its
// "items" and "seals" maps is serialised once, when it is set, and the whole text is the
// concatenation of those pieces and of the few top-level members. The text is byte for
// byte what base::stored_json writes for the document, as long as every change to an
// entry of those maps went through `note_entry` or `evict_oldest`; a map whose size
// disagrees with its pieces (changed behind this object's back) is written whole.
//
// The pieces also keep the maps' entries by age, so evicting the oldest entries past a
// cap costs a step per evicted entry instead of a pass over the map.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

class SessionDocumentText {
 public:
  // The maps of a session document kept per entry.
  static constexpr const char *kItems = "items";
  static constexpr const char *kSeals = "seals";

  // Serialises every entry of the document's maps once.
  explicit SessionDocumentText(const nlohmann::json &doc);

  // After doc[map][key] was set or erased.
  void note_entry(const nlohmann::json &doc, const char *map, const std::string &key);

  // Erases the entries with the oldest "at" from doc[map] until it holds at most `cap`
  // (entries without a numeric "at" count as oldest; ties go by key).
  void evict_oldest(nlohmann::json &doc, const char *map, std::size_t cap);

  // The document's stored text.
  std::string text(const nlohmann::json &doc) const;

  // About what the pieces hold in memory: their texts, and each entry's key twice (by
  // key and by age) with the bookkeeping of both.
  std::size_t bytes_held() const;
  // What the document and its pieces hold in memory together, without a walk over the
  // maps' entries (each one's parsed size is learnt when it is noted).
  std::size_t document_bytes_held(const nlohmann::json &doc) const;

 private:
  struct Piece {
    std::string text;  // "<key>": <value>, indented for its depth
    std::uint64_t at = 0;
    std::uint64_t parsed = 0;  // the entry's member of the parsed map (base::json_held_bytes)
  };
  struct Entries {
    std::map<std::string, Piece, std::less<>> pieces;
    std::set<std::pair<std::uint64_t, std::string>> by_age;
    std::size_t bytes = 0;      // of all pieces' texts
    std::size_t key_bytes = 0;  // of all entries' keys
    std::uint64_t parsed = 0;   // of all entries' members in the parsed map
  };

  Entries *entries_of(std::string_view map);
  const Entries *entries_of(std::string_view map) const;
  void rebuild(const nlohmann::json &doc, const char *map);

  Entries items_;
  Entries seals_;
};

}  // namespace tessary::dialects
