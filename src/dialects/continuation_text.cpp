#include "dialects/continuation_text.hpp"

#include "base/json_memory.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// The member's key and value as the dump writes them inside an object at `depth`.
void append_member(std::string &out, const std::string &key, const json &value, int depth) {
  out += base::wire_json_string(key);
  out += ": ";
  base::append_stored_json(out, value, depth);
}

std::uint64_t entry_age(const json &entry) {
  if (!entry.is_object()) return 0;
  const auto at = entry.find("at");
  return at != entry.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
}

const json *object_member(const json &doc, const char *name) {
  if (!doc.is_object()) return nullptr;
  const auto found = doc.find(name);
  return found != doc.end() && found->is_object() ? &*found : nullptr;
}

}  // namespace

SessionDocumentText::SessionDocumentText(const json &doc) {
  rebuild(doc, kItems);
  rebuild(doc, kSeals);
}

SessionDocumentText::Entries *SessionDocumentText::entries_of(std::string_view map) {
  return map == kItems ? &items_ : map == kSeals ? &seals_ : nullptr;
}

const SessionDocumentText::Entries *SessionDocumentText::entries_of(std::string_view map) const {
  return map == kItems ? &items_ : map == kSeals ? &seals_ : nullptr;
}

void SessionDocumentText::rebuild(const json &doc, const char *map) {
  Entries &entries = *entries_of(map);
  entries = Entries();
  const json *members = object_member(doc, map);
  if (members == nullptr) return;
  for (auto it = members->begin(); it != members->end(); ++it) note_entry(doc, map, it.key());
}

void SessionDocumentText::note_entry(const json &doc, const char *map, const std::string &key) {
  Entries *entries = entries_of(map);
  if (entries == nullptr) return;
  if (auto old = entries->pieces.find(key); old != entries->pieces.end()) {
    entries->by_age.erase({old->second.at, key});
    entries->bytes -= old->second.text.size();
    entries->key_bytes -= key.size();
    entries->parsed -= old->second.parsed;
    entries->pieces.erase(old);
  }
  const json *members = object_member(doc, map);
  if (members == nullptr) return;
  const auto entry = members->find(key);
  if (entry == members->end()) return;
  Piece piece;
  append_member(piece.text, key, *entry, 2);
  piece.at = entry_age(*entry);
  piece.parsed = base::json_member_held_bytes(key, *entry);
  entries->by_age.emplace(piece.at, key);
  entries->bytes += piece.text.size();
  entries->key_bytes += key.size();
  entries->parsed += piece.parsed;
  entries->pieces.emplace(key, std::move(piece));
}

void SessionDocumentText::evict_oldest(json &doc, const char *map, std::size_t cap) {
  Entries *entries = entries_of(map);
  if (entries == nullptr || !doc.is_object()) return;
  const auto found = doc.find(map);
  if (found == doc.end() || !found->is_object()) return;
  json &members = *found;
  if (members.size() <= cap) return;
  // Pieces that no longer match the map would evict the wrong entries: learn it anew.
  if (entries->pieces.size() != members.size()) rebuild(doc, map);
  while (members.size() > cap && !entries->by_age.empty()) {
    const auto oldest = entries->by_age.begin();
    members.erase(oldest->second);
    if (auto piece = entries->pieces.find(oldest->second); piece != entries->pieces.end()) {
      entries->bytes -= piece->second.text.size();
      entries->key_bytes -= piece->first.size();
      entries->parsed -= piece->second.parsed;
      entries->pieces.erase(piece);
    }
    entries->by_age.erase(oldest);
  }
}

std::size_t SessionDocumentText::bytes_held() const {
  // A map node and a set node, each with a string and its links, per entry.
  constexpr std::size_t kPerEntry = 2 * (sizeof(std::string) + 4 * sizeof(void *)) + sizeof(Piece);
  std::size_t held = 0;
  for (const Entries *entries : {&items_, &seals_})
    held += entries->bytes + 2 * entries->key_bytes + entries->pieces.size() * kPerEntry;
  return held;
}

std::size_t SessionDocumentText::document_bytes_held(const json &doc) const {
  std::size_t held = bytes_held();
  if (!doc.is_object()) return held + base::json_held_bytes(doc);
  // The document's own members, with the maps counted from their pieces when these
  // still match them.
  held += base::json_object_held_bytes();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Entries *entries = entries_of(it.key());
    if (entries != nullptr && it->is_object() && entries->pieces.size() == it->size()) {
      held += base::json_member_held_bytes(it.key(), nullptr) + base::json_object_held_bytes() + entries->parsed;
      continue;
    }
    held += base::json_member_held_bytes(it.key(), *it);
  }
  return held;
}

std::string SessionDocumentText::text(const json &doc) const {
  if (!doc.is_object() || doc.empty()) return base::stored_json(doc);
  // Room for the pieces and the line breaks between them, without walking them twice.
  std::string out;
  out.reserve(256 + items_.bytes + seals_.bytes + 8 * (items_.pieces.size() + seals_.pieces.size()));
  out += '{';
  bool first = true;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    const Entries *entries = entries_of(it.key());
    if (entries == nullptr || !it->is_object() || it->empty() || entries->pieces.size() != it->size()) {
      append_member(out, it.key(), *it, 1);
      continue;
    }
    out += base::wire_json_string(it.key());
    out += ": {";
    bool first_entry = true;
    for (const auto &[key, piece] : entries->pieces) {
      if (!first_entry) out += ',';
      first_entry = false;
      out += "\n    ";
      out += piece.text;
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace tessary::dialects
