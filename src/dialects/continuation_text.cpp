/*
 * Moves the entries of a session document's two maps into compact per-entry records, and turns
 * them back into JSON values or stored text on request. An entry comes in through `take_entries`
 * and `put`, which keeps its parts if they reproduce its stored text exactly and the whole text if
 * not. Reading rebuilds a value from those parts, while `text` walks the document and splices the
 * entries in where a map was left empty. The document and its pieces therefore belong together: an
 * empty map in the document may stand for many entries. Byte counters are kept up to date on
 * insertion and erasure, so sizing a text or the memory held needs no walk over the entries.
 */
#include "dialects/continuation_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json_memory.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Plain printable ASCII, which the stored text writes as it is between quotes.
bool is_plain_session_string(const std::string &text) {
  // Bytes of 0x80 and above fail whether char is signed (they are negative, below 0x20) or
  // unsigned (above 0x7e), so UTF-8 text takes the escaping path.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// A key or string as the stored text writes it.
void append_session_string(std::string &out, const std::string &text) {
  if (!is_plain_session_string(text)) {
    out += base::wire_json_string(text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Gives 0 for a negative or fractional "at", and also for one set from a signed C++ integer, which
// the JSON library does not count as unsigned. Such an entry sorts among the oldest.
std::uint64_t session_entry_age(const json &entry) {
  if (!entry.is_object()) return 0;
  const auto at = entry.find("at");
  return at != entry.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
}

// The text member of an object, or null.
const std::string *session_text_member(const json &value, const char *name) {
  // The pointer leads into `value` itself, so it holds only while that object is left unchanged.
  const auto found = value.find(name);
  return found != value.end() && found->is_string() ? &found->get_ref<const std::string &>() : nullptr;
}

}  // namespace

SessionDocumentText::SessionDocumentText(json &doc) {
  if (!doc.is_object()) return;
  // A map the document lacks is skipped, since `take_entries` would create it and so add a member
  // to the stored text.
  for (const char *map : {kItems, kSeals}) {
    const auto found = doc.find(map);
    if (found != doc.end() && found->is_object()) take_entries(doc, map);
  }
}

// Compares contents, not addresses, so a key met while walking the document matches as well as the
// constants do. Any other name gives null, which callers have to expect.
SessionDocumentText::Entries *SessionDocumentText::entries_of(std::string_view map) {
  return map == kItems ? &items_ : map == kSeals ? &seals_ : nullptr;
}

const SessionDocumentText::Entries *SessionDocumentText::entries_of(std::string_view map) const {
  return map == kItems ? &items_ : map == kSeals ? &seals_ : nullptr;
}

bool SessionDocumentText::holds(const char *map) const {
  const Entries *entries = entries_of(map);
  return entries != nullptr && entries->held;
}

std::size_t SessionDocumentText::size(const char *map) const {
  const Entries *entries = entries_of(map);
  return entries == nullptr ? 0 : entries->entries.size();
}

std::size_t SessionDocumentText::entry_bytes(const std::string &key, const Entry &entry) {
  // A map node with the key and the entry.
  constexpr std::size_t kNode = 4 * sizeof(void *) + sizeof(std::string) + sizeof(Entry);
  std::size_t held = base::heap_block_bytes(kNode) + base::string_text_bytes(key);
  if (entry.text) held += base::heap_block_bytes(sizeof(std::string)) + base::string_text_bytes(*entry.text);
  return held;
}

void SessionDocumentText::erase(Entries &entries, std::map<std::string, Entry, std::less<>>::iterator at) {
  // The age set points at the key inside the map node and compares through it, so its element has
  // to go before the node does.
  if (entries.by_age_kept) entries.by_age.erase({at->second.at, &at->first});
  entries.bytes -= entry_bytes(at->first, at->second);
  // The subtraction stops at zero, as an unsigned counter that wrapped would make `text` reserve
  // an enormous string.
  entries.text_bytes -= std::min(entries.text_bytes, stored_size(at->first, at->second));
  entries.entries.erase(at);
}

void SessionDocumentText::put(Entries &entries, const std::string &key, const json &value) {
  // A replaced entry is fully erased first, which takes its old age and sizes out of the books
  // before the new ones are added.
  if (auto old = entries.entries.find(key); old != entries.entries.end()) erase(entries, old);
  std::string stored;
  // Level 2 is where an entry stands (document, map, entry), so the text carries the indentation
  // it needs there: members after six spaces, the closing brace after four.
  base::append_stored_json(stored, value, 2);
  Entry entry;
  entry.at = session_entry_age(value);
  // The usual shape is kept as its parts when they give the very same text.
  const std::string *owner = value.is_object() ? session_text_member(value, "owner") : nullptr;
  const std::string *source = value.is_object() ? session_text_member(value, "source") : nullptr;
  const auto at = value.is_object() ? value.find("at") : value.end();
  // The member count rules out extra members: {"at", "owner", "x"} has three members but no
  // "source" text, so two are expected and it stays whole text.
  if (owner != nullptr && at != value.end() && at->is_number_unsigned() &&
      value.size() == (source != nullptr ? 3u : 2u)) {
    // A conversation names few owners; a document naming many keeps the rest as text.
    constexpr std::size_t kMaxOwners = 16;
    // Entries refer to owners by position, so `owners_` only grows and is never reordered. With 16
    // owners known, a 17th leaves `place` at 16, equal to the size, and its entry stays whole
    // text.
    std::uint32_t place = 0;
    while (place < owners_.size() && owners_[place].value != *owner) ++place;
    if (place == owners_.size() && owners_.size() < kMaxOwners) {
      std::string owner_text;
      append_session_string(owner_text, *owner);
      std::string member = ",\n      \"owner\": " + owner_text;
      owners_.push_back({*owner, std::move(owner_text), std::move(member)});
    }
    if (place < owners_.size()) {
      Entry compact;
      compact.at = entry.at;
      compact.owner = place;
      if (source != nullptr) {
        compact.text = std::make_unique<std::string>();
        append_session_string(*compact.text, *source);
      }
      std::string made;
      append_value(made, compact);
      // The parts are accepted only if they write the same bytes, which keeps `append_value` and
      // the library's formatting in step: should they differ, the entry falls back to its stored
      // text.
      if (made == stored) entry = std::move(compact);
    }
  }
  if (entry.owner == kStoredText) entry.text = std::make_unique<std::string>(stored);
  entry.plain_key = is_plain_session_string(key);
  const auto placed = entries.entries.emplace(key, std::move(entry)).first;
  if (entries.by_age_kept) entries.by_age.emplace(placed->second.at, &placed->first);
  entries.bytes += entry_bytes(placed->first, placed->second);
  entries.text_bytes += stored_size(placed->first, placed->second);
}

void SessionDocumentText::take_entries(json &doc, const char *map) {
  // The result is used unchecked, so `map` has to be one of the two known names; callers make sure
  // of it.
  Entries &entries = *entries_of(map);
  json &members = doc[map];
  if (!members.is_object()) members = json::object();
  entries.held = true;
  for (auto it = members.begin(); it != members.end(); ++it) put(entries, it.key(), *it);
  members = json::object();
}

// Call it once per change. The first call empties doc[map], so a second one for the same key,
// without setting it again, finds the key absent and erases the entry.
void SessionDocumentText::note_entry(json &doc, const char *map, const std::string &key) {
  Entries *entries = entries_of(map);
  if (entries == nullptr || !doc.is_object()) return;
  const auto found = doc.find(map);
  // Has to be asked before `take_entries`, which leaves the map empty.
  const bool set_in_doc = found != doc.end() && found->is_object() && found->contains(key);
  take_entries(doc, map);
  if (set_in_doc) return;
  if (auto old = entries->entries.find(key); old != entries->entries.end()) erase(*entries, old);
}

void SessionDocumentText::evict_oldest(json &doc, const char *map, std::size_t cap) {
  Entries *entries = entries_of(map);
  if (entries == nullptr || !doc.is_object()) return;
  const auto found = doc.find(map);
  if (found == doc.end() || !found->is_object()) return;
  if (!found->empty() || !entries->held) take_entries(doc, map);
  if (entries->entries.size() <= cap) return;
  // Only a map that reached its cap needs its entries by age; from then on they are
  // kept in that order as they change.
  if (!entries->by_age_kept) {
    for (const auto &[key, entry] : entries->entries) entries->by_age.emplace(entry.at, &key);
    // Set before the loop below, because `erase` removes an entry from the age set only when this
    // flag is on, and the loop takes its next victim from that set's front. With a cap of 2 and
    // entries b at 5, a at 5 and c at 9, a goes: the ages tie and its key is smaller.
    entries->by_age_kept = true;
  }
  while (entries->entries.size() > cap && !entries->by_age.empty()) {
    const auto oldest = entries->by_age.begin();
    erase(*entries, entries->entries.find(*oldest->second));
  }
}

json SessionDocumentText::entry(const char *map, const std::string &key) const {
  const Entries *entries = entries_of(map);
  if (entries == nullptr) return nullptr;
  const auto found = entries->entries.find(key);
  if (found == entries->entries.end()) return nullptr;
  const Entry &entry = found->second;
  // Text that does not parse comes back as null, just like a missing entry.
  if (entry.owner == kStoredText) return base::try_parse_json(*entry.text).value_or(json());
  json value{{"at", entry.at}, {"owner", owners_[entry.owner].value}};
  if (entry.text) value["source"] = base::try_parse_json(*entry.text).value_or(json());
  return value;
}

// An estimate, used to reserve room: a key of 10 characters with an owner stored in 8 and no
// source counts 10 + 64 + 8 = 82. It depends only on data that stays fixed while the entry lives,
// so `erase` subtracts what `put` added.
std::size_t SessionDocumentText::stored_size(const std::string &key, const Entry &entry) const {
  // The fixed parts of the usual shape and the digits of its time, about.
  constexpr std::size_t kUsualShape = 64;
  if (entry.owner == kStoredText) return key.size() + entry.text->size();
  return key.size() + kUsualShape + owners_[entry.owner].stored.size() + (entry.text ? entry.text->size() : 0);
}

void SessionDocumentText::append_entries(const char *map, json &members) const {
  const Entries *entries = entries_of(map);
  if (entries == nullptr) return;
  for (const auto &[key, entry] : entries->entries) members[key] = this->entry(map, key);
}

void SessionDocumentText::append_value(std::string &out, const Entry &entry) const {
  if (entry.owner == kStoredText) {
    out += *entry.text;
    return;
  }
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, entry.at);
  out += "{\n      \"at\": ";
  out.append(digits, written.ptr);
  out += owners_[entry.owner].member;
  if (entry.text) {
    out += ",\n      \"source\": ";
    out += *entry.text;
  }
  out += "\n    }";
}

void SessionDocumentText::append_entries_text(std::string &out, const Entries &entries) const {
  // A publication writes the whole map: its parts are copied through a cursor into the
  // room the text was given (grown when an estimate falls short), by their known lengths.
  static constexpr std::string_view kAt = "\": {\n      \"at\": ";
  static constexpr std::string_view kEnd = "\n    }";
  static constexpr std::string_view kSource = ",\n      \"source\": ";
  std::size_t at = out.size();
  // Makes the reserved room part of the string, so that bytes can be copied into it directly; the
  // final resize cuts off what was not used.
  out.resize(out.capacity());
  // Within this function `put` means this lambda, not the member that stores entries. It checks no
  // bounds, so room is made before it is called. It asks for `out.data()` afresh because growing
  // may move the buffer, which is also why the cursor is an index.
  auto put = [&](std::string_view part) {
    std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  };
  bool first = true;
  for (const auto &[key, entry] : entries.entries) {
    const std::string_view separator = first ? std::string_view("\n    ") : std::string_view(",\n    ");
    first = false;
    if (entry.owner == kStoredText || !entry.plain_key) {
      // Made apart and copied in like the other parts: cutting the text back to the cursor
      // and filling it out again would clear the rest of the room once per entry.
      std::string piece(separator);
      append_session_string(piece, key);
      piece += ": ";
      append_value(piece, entry);
      if (at + piece.size() > out.size()) out.resize(std::max(2 * out.size(), at + piece.size()));
      put(piece);
      continue;
    }
    const std::string &member = owners_[entry.owner].member;
    // An upper bound, with 1 for the opening quote and 20 for the longest time. For a first entry
    // with key k1, time 5 and owner o it is 5 + 1 + 2 + 17 + 20 + 20 + 6 = 71, of which 52 are
    // used.
    const std::size_t need = separator.size() + 1 + key.size() + kAt.size() + 20 + member.size() +
                             (entry.text ? kSource.size() + entry.text->size() : 0) + kEnd.size();
    // At least doubling keeps the number of reallocations small when the estimate was far off.
    if (at + need > out.size()) out.resize(std::max(2 * out.size(), at + need));
    put(separator);
    out[at++] = '"';
    put(key);
    put(kAt);
    at = static_cast<std::size_t>(std::to_chars(out.data() + at, out.data() + out.size(), entry.at).ptr - out.data());
    put(member);
    if (entry.text) {
      put(kSource);
      put(*entry.text);
    }
    put(kEnd);
  }
  out.resize(at);
}

std::size_t SessionDocumentText::bytes_held() const {
  // A set node with the age and the key's address, for a map that keeps its entries by age.
  constexpr std::size_t kAgeNode = 4 * sizeof(void *) + sizeof(std::pair<std::uint64_t, const std::string *>);
  std::size_t held = 0;
  for (const Entries *entries : {&items_, &seals_})
    held += entries->bytes + entries->by_age.size() * base::heap_block_bytes(kAgeNode);
  for (const Owner &owner : owners_)
    held += sizeof(Owner) + base::string_text_bytes(owner.value) + base::string_text_bytes(owner.stored);
  return held;
}

std::size_t SessionDocumentText::document_bytes_held(const json &doc) const {
  return bytes_held() + base::json_held_bytes(doc);
}

std::string SessionDocumentText::text(const json &doc) const {
  if (!doc.is_object() || doc.empty()) return base::stored_json(doc);
  // Room for the entries and the line breaks between them, without walking them twice.
  std::string out;
  out.reserve(256 + items_.text_bytes + seals_.text_bytes + 16 * (items_.entries.size() + seals_.entries.size()));
  out += '{';
  bool first = true;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    append_session_string(out, it.key());
    out += ": ";
    const Entries *entries = entries_of(it.key());
    // The pieces are used only for a held map that is empty in the document and has entries. In
    // the other cases the document's own value is written, which also gives an empty map the
    // library's usual form.
    if (entries == nullptr || !entries->held || !it->is_object() || !it->empty() || entries->entries.empty()) {
      base::append_stored_json(out, *it, 1);
      continue;
    }
    out += '{';
    append_entries_text(out, *entries);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

json session_document_entry(const json &doc, const SessionDocumentText *pieces, const char *map,
                            const std::string &key) {
  if (!doc.is_object()) return nullptr;
  const auto members = doc.find(map);
  if (members == doc.end() || !members->is_object()) return nullptr;
  // Entries present in the document win over the pieces, the same choice `text` makes, so a reader
  // sees what would be stored.
  if (pieces != nullptr && pieces->holds(map) && members->empty()) return pieces->entry(map, key);
  const auto found = members->find(key);
  return found == members->end() ? json() : *found;
}

json whole_session_document(const json &doc, const SessionDocumentText *pieces) {
  // The entries go into a copy, so a document shared with other readers keeps its empty maps and
  // still matches its pieces.
  json whole = doc;
  if (pieces == nullptr || !whole.is_object()) return whole;
  for (const char *map : {SessionDocumentText::kItems, SessionDocumentText::kSeals}) {
    const auto members = whole.find(map);
    if (members == whole.end() || !members->is_object() || !members->empty() || !pieces->holds(map)) continue;
    pieces->append_entries(map, *members);
  }
  return whole;
}

}  // namespace tessary::dialects
