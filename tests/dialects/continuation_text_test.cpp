// A session document's text made from its pieces is the text a whole dump of the
// document with its entries writes, for odd entries and after every kind of change a
// publication makes; the entries read back are the ones set.
#include "dialects/continuation_text.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Exercises a document split in two: a json whose "items" and "seals" maps have been emptied, and
// a SessionDocumentText holding the entries taken out of them. Several tests keep an uncut json
// beside the pair, make the same change in both, and compare the joined text with
// base::stored_json of the uncut one. A change goes into the document's map first and note_entry
// follows, because that call carries the entry over into the pieces. Members outside the two maps
// stay in the document, so it is handed in again whenever the text or the whole document is made.
json text_test_entry(std::uint64_t at, const std::string &owner) { return json{{"at", at}, {"owner", owner}}; }

// Documents whose keys and values need the dump's escaping, unicode, large and negative
// numbers, nesting at the top level and empty or missing maps.
std::vector<json> odd_session_documents() {
  // The length of 4 takes in "bad" and the byte 0xff, which UTF-8 does not allow; the 0xc3 after
  // it opens a two-byte sequence that has no second byte. Used as a key and as an owner, the
  // string tests both places.
  const std::string invalid_utf8 = std::string("bad\xff", 4) + "\xc3";
  // The shapes differ on purpose: text_test_entry stores "at" as an unsigned number, while a plain
  // 5 is stored signed, and other entries have a numeric owner, an extra member, or are no object
  // at all. "seals" also appears as a string, which cannot be cut into entries.
  return {
      json::object(),
      json{{"owner", "o"}},
      json{{"items", json::object()}, {"seals", json::object()}, {"at", 1}},
      json{{"at", std::numeric_limits<std::uint64_t>::max()},
           {"clientModel", "模型-😀"},
           {"items",
            {{"msg_\"quoted\"", text_test_entry(1, "a")},
             {"back\\slash", text_test_entry(2, "b")},
             {"line\nbreak\ttab\x01", text_test_entry(3, "c\x1f")},
             {"中文键", text_test_entry(4, "所有者")},
             {"😀", json{{"at", -5}, {"owner", "d"}, {"extra", {1.5, 1e300, 0.1, -0.0, nullptr}}}},
             {"slash/<tag>&'~ {}", text_test_entry(0, "o/<p>")},
             {"signed", json{{"at", 5}, {"owner", 7}}},
             {"sourced", json{{"at", 8}, {"owner", "o"}, {"source", "s\\"}}},
             {"too many", json{{"at", 8}, {"owner", "o"}, {"source", "s"}, {"x", 1}}}}},
           {"latestResponse", std::string(64, 'a')},
           {"seals", {{"f00d", json{{"at", 7}, {"owner", "o"}, {"source", "s"}}}}},
           {"usesDefaultModel", true},
           {"zz", json::array({json::object(), json::array(), json{{"k", {{"deep", "v"}}}}})}},
      json{{"items", {{invalid_utf8, text_test_entry(1, invalid_utf8)}}}, {"seals", "not a map"}},
      json{{"items", {{"a", json::array({1, 2})}, {"b", "text"}, {"c", nullptr}, {"d", json::object()}}}},
  };
}

// The document with its maps cut into pieces, and the pieces.
struct CutDocument {
  // Keeps the top-level members; its two maps are empty once cut.
  json doc;
  std::unique_ptr<SessionDocumentText> pieces;
};
// Copies the document before cutting, because the constructor of SessionDocumentText empties the
// maps of the json it is given. The caller's `whole` stays complete and can serve as the expected
// value.
CutDocument cut_document(const json &whole) {
  CutDocument cut{whole, nullptr};
  cut.pieces = std::make_unique<SessionDocumentText>(cut.doc);
  return cut;
}

TEST(SessionDocumentText, PiecesOfOddDocumentsGiveTheWholeDump) {
  for (const json &whole : odd_session_documents()) {
    CutDocument cut = cut_document(whole);
    EXPECT_EQ(cut.pieces->text(cut.doc), base::stored_json(whole)) << whole.dump();
    EXPECT_EQ(whole_session_document(cut.doc, cut.pieces.get()), whole) << whole.dump();
    for (const char *map : {SessionDocumentText::kItems, SessionDocumentText::kSeals}) {
      const json *members = base::json_member(whole, map);
      // A missing map or one that is a string has no entries to compare. Skipping it also keeps
      // the operator[] below from adding a null member to the cut document.
      if (members == nullptr || !members->is_object()) continue;
      EXPECT_TRUE(cut.doc[map].empty()) << "the entries live in the pieces alone";
      for (auto it = members->begin(); it != members->end(); ++it) {
        EXPECT_EQ(session_document_entry(cut.doc, cut.pieces.get(), map, it.key()), *it) << it.key();
        // Without pieces the entry is looked up in the document itself, so an uncut document gives
        // the same answer through the same call.
        EXPECT_EQ(session_document_entry(whole, nullptr, map, it.key()), *it) << it.key();
      }
      // An absent key reads as null, and so does the entry "c" that was stored as null: the result
      // alone does not tell the two apart.
      EXPECT_TRUE(session_document_entry(cut.doc, cut.pieces.get(), map, "absent").is_null());
    }
  }
}

// Keys written escaped take several times their length, more than the room the text is
// given at first: entries after the room ran out, usual and odd, still land whole.
TEST(SessionDocumentText, EntriesPastTheFirstRoomGiveTheWholeDump) {
  json whole{{"items", json::object()}};
  for (int i = 0; i < 8; ++i) {
    const std::string key = std::to_string(i) + std::string(2000, '\x01');
    whole["items"][key] = i % 2 == 0 ? text_test_entry(static_cast<std::uint64_t>(i), "o")
                                     : json{{"at", i}, {"owner", "o"}, {"note", "odd"}};
    // These keys sort after the ones starting with a digit, so the short entries are written once
    // the long keys have used up the room.
    whole["items"]["plain" + std::to_string(i)] = text_test_entry(static_cast<std::uint64_t>(i), "o");
  }
  CutDocument cut = cut_document(whole);
  EXPECT_EQ(cut.pieces->text(cut.doc), base::stored_json(whole));
}

TEST(SessionDocumentText, EntriesSetReplacedAndErasedKeepTheTextEqualToTheWholeDump) {
  for (json whole : odd_session_documents()) {
    // Done before cutting, so that the document and the expected value both have an "items" map to
    // take the new keys.
    if (!whole.contains("items") || !whole["items"].is_object()) whole["items"] = json::object();
    CutDocument cut = cut_document(whole);
    json &doc = cut.doc;
    SessionDocumentText &pieces = *cut.pieces;
    // Before the first key, between keys, after the last, and over an existing one.
    for (const std::string key : {"!", "m", "~~", "msg_\"quoted\"", "\xe2\x80\xa8", "0"}) {
      doc["items"][key] = text_test_entry(9, "new \"owner\"\n");
      whole["items"][key] = text_test_entry(9, "new \"owner\"\n");
      pieces.note_entry(doc, SessionDocumentText::kItems, key);
      ASSERT_EQ(pieces.text(doc), base::stored_json(whole)) << key;
      ASSERT_EQ(pieces.entry(SessionDocumentText::kItems, key), whole["items"][key]) << key;
    }
    whole["items"].erase("m");
    // Nothing is erased from `doc` here, since noting "m" earlier had already moved it out of the
    // map. Noting a key that the map does not have drops it from the pieces.
    pieces.note_entry(doc, SessionDocumentText::kItems, "m");
    EXPECT_EQ(pieces.text(doc), base::stored_json(whole));
    EXPECT_TRUE(pieces.entry(SessionDocumentText::kItems, "m").is_null());
    // For a document without "seals" this lookup adds a null member to `whole`; the assignment
    // below replaces it at once, so both sides end with an empty map.
    if (!whole["seals"].is_object()) {
      doc["seals"] = json::object();
      whole["seals"] = json::object();
    }
    doc["seals"]["s1"] = json{{"at", 1}, {"owner", "o"}, {"source", "h"}};
    whole["seals"]["s1"] = json{{"at", 1}, {"owner", "o"}, {"source", "h"}};
    pieces.note_entry(doc, SessionDocumentText::kSeals, "s1");
    EXPECT_EQ(pieces.text(doc), base::stored_json(whole));
    // A top-level member needs no note_entry: the text takes it from the document each time it is
    // made.
    doc["at"] = 12345678901234ull;
    whole["at"] = 12345678901234ull;
    EXPECT_EQ(pieces.text(doc), base::stored_json(whole));
    EXPECT_EQ(whole_session_document(doc, &pieces), whole);
  }
}

// What the pieces hold follows the entries through every change: it covers their texts,
// and an entry set and then erased or evicted leaves it as it was.
TEST(SessionDocumentText, BytesHeldFollowTheEntriesThroughEveryChange) {
  json doc{{"items", json::object()}, {"seals", json::object()}};
  SessionDocumentText pieces(doc);
  const std::size_t empty = pieces.bytes_held();
  EXPECT_EQ(empty, 0u);
  for (int i = 0; i < 50; ++i) {
    const std::string key = "msg_" + std::to_string(i);
    doc["items"][key] = text_test_entry(static_cast<std::uint64_t>(i), std::string(200, 'o'));
    pieces.note_entry(doc, SessionDocumentText::kItems, key);
  }
  const std::size_t fifty = pieces.bytes_held();
  EXPECT_GT(fifty, 50u * 64) << "every entry counts its nodes";
  json again = whole_session_document(doc, &pieces);
  // Cutting empties `again`, which is why it is a separate copy and not `doc`.
  EXPECT_EQ(SessionDocumentText(again).bytes_held(), fifty) << "cut anew from the document, the same";

  const json seal{{"at", 1}, {"owner", "o"}, {"source", std::string(100, 'h')}};
  doc["seals"]["seal"] = seal;
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  const std::size_t sealed = pieces.bytes_held();
  EXPECT_GT(sealed, fifty + 100);
  // The seal left this map when it was noted, so the erase finds nothing; it is the note_entry
  // after it that removes the seal from the pieces.
  doc["seals"].erase("seal");
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  const std::size_t unsealed = pieces.bytes_held();
  EXPECT_LT(unsealed, sealed - 100) << "erased";
  // The sizes are unsigned, so a count that fell below `fifty` would wrap to a huge number and
  // fail here too.
  EXPECT_LT(unsealed - fifty, 100u) << "erased; the second owner stays known";
  doc["seals"]["seal"] = seal;
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  EXPECT_EQ(pieces.bytes_held(), sealed) << "set again";
  doc["seals"].erase("seal");
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  EXPECT_EQ(pieces.bytes_held(), unsealed) << "erased again";

  const std::size_t before_large = pieces.bytes_held();
  // The extra member "odd" takes this entry out of the usual shape, so its 5000-byte owner is held
  // in the entry's own text.
  doc["items"]["msg_0"] = json{{"at", 0}, {"owner", std::string(5000, 'o')}, {"odd", true}};
  pieces.note_entry(doc, SessionDocumentText::kItems, "msg_0");
  EXPECT_GT(pieces.bytes_held(), before_large + 4000) << "replaced by a larger one kept as text";
  doc["items"]["a_new_oldest"] = text_test_entry(0, "o");
  pieces.note_entry(doc, SessionDocumentText::kItems, "a_new_oldest");
  // The last argument is how many entries to keep. There are 51 now, so two go: "a_new_oldest" and
  // "msg_0", both dated 0, while "msg_1" with 1 stays.
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 49);
  EXPECT_TRUE(pieces.entry(SessionDocumentText::kItems, "msg_0").is_null());
  EXPECT_EQ(pieces.size(SessionDocumentText::kItems), 49u);
  json evicted = whole_session_document(doc, &pieces);
  SessionDocumentText recut(evicted);
  EXPECT_LE(recut.bytes_held(), pieces.bytes_held());
  EXPECT_LT(pieces.bytes_held() - recut.bytes_held(), 49 * 100u) << "evicted, but for its order by age and an owner";
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 0);
  EXPECT_EQ(pieces.size(SessionDocumentText::kItems), 0u);
  EXPECT_LT(pieces.bytes_held(), 1000u) << "only the owners it has seen";
  EXPECT_EQ(pieces.text(doc), base::stored_json(json{{"items", json::object()}, {"seals", json::object()}}));
}

// A remembered conversation costs a small fraction of its parsed document: entries of
// the usual shape share their owner's text and keep no parsed value.
TEST(SessionDocumentText, UsualEntriesHoldAFractionOfTheParsedDocument) {
  json whole{{"items", json::object()}, {"seals", json::object()}, {"owner", std::string(64, 'o')}};
  for (int i = 0; i < 2000; ++i) {
    whole["items"]["msg_with_a_long_identifier_" + std::to_string(i)] =
        text_test_entry(1765700000000ull + static_cast<std::uint64_t>(i), std::string(64, 'a'));
  }
  for (int i = 0; i < 200; ++i) {
    // Starting at 1000 keeps the number at four digits, so each key is 64 characters long, 60 and
    // 4.
    whole["seals"][std::string(60, 's') + std::to_string(1000 + i)] =
        json{{"at", 1765700000000ull}, {"owner", std::string(64, 'a')}, {"source", std::string(64, 'f')}};
  }
  CutDocument cut = cut_document(whole);
  const std::size_t held = cut.pieces->document_bytes_held(cut.doc);
  EXPECT_EQ(held, cut.pieces->bytes_held() + base::json_held_bytes(cut.doc));
  // `whole` was only copied for the cut and still holds its parsed entries; the split form must
  // stay under a third of that size.
  EXPECT_LT(held * 3, base::json_held_bytes(whole)) << held << " against " << base::json_held_bytes(whole);
  EXPECT_EQ(cut.pieces->text(cut.doc), base::stored_json(whole));
}

TEST(SessionDocumentText, MapReplacedBehindThePiecesIsWrittenAsTheDocumentHasIt) {
  json doc{{"items", {{"a", text_test_entry(1, "o")}}}};
  SessionDocumentText pieces(doc);
  // The cut left "items" empty, so the map now holds "b" alone. A map with entries of its own is
  // written as it stands, without the "a" that the pieces still hold.
  doc["items"]["b"] = text_test_entry(2, "o");  // not noted
  EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
  EXPECT_EQ(session_document_entry(doc, &pieces, SessionDocumentText::kItems, "b"), text_test_entry(2, "o"));
  doc["items"] = "not a map";
  EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
  // The pieces were cut with an "a", but once "items" is no longer a map their entry does not show
  // through.
  EXPECT_TRUE(session_document_entry(doc, &pieces, SessionDocumentText::kItems, "a").is_null());
}

TEST(SessionDocumentText, EvictionTakesTheOldestEntriesUndatedFirstTiesByKey) {
  json doc{{"items",
            {{"k1", text_test_entry(5, "o")},
             {"k2", text_test_entry(3, "o")},
             {"k3", json{{"owner", "o"}}},
             {"k4", text_test_entry(3, "o")},
             {"k5", text_test_entry(9, "o")},
             {"k6", json{{"at", "7"}, {"owner", "o"}}}}}};
  SessionDocumentText pieces(doc);
  doc["items"]["k0"] = text_test_entry(3, "o");
  pieces.note_entry(doc, SessionDocumentText::kItems, "k0");
  // Re-dating an entry moves it in the age order.
  doc["items"]["k2"] = text_test_entry(10, "o");
  // With its old time of 3, "k2" would tie with "k0" and "k4" and be evicted before "k4" by key.
  // Dated 10 it is the newest and stays.
  pieces.note_entry(doc, SessionDocumentText::kItems, "k2");
  // Seven entries with three to keep means four are evicted.
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 3);
  // Undated k3 and k6 (a text "at" counts as none) go first, then k0 and k4 of the
  // oldest time, by key.
  json expected{{"k1", text_test_entry(5, "o")}, {"k2", text_test_entry(10, "o")}, {"k5", text_test_entry(9, "o")}};
  EXPECT_EQ(whole_session_document(doc, &pieces)["items"], expected);
  EXPECT_EQ(pieces.text(doc), base::stored_json(json{{"items", expected}}));
  // Three entries are left already, so evicting down to three again changes nothing.
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 3);
  EXPECT_EQ(pieces.size(SessionDocumentText::kItems), 3u);
}

TEST(SessionDocumentText, EvictionAfterAnEntrySetWithoutNoteStillKeepsTheNewest) {
  json doc{{"items", {{"a", text_test_entry(1, "o")}, {"b", text_test_entry(2, "o")}}}};
  SessionDocumentText pieces(doc);
  doc["items"]["c"] = text_test_entry(3, "o");  // not noted
  // The eviction counts "c" from the document's map together with "a" and "b" from the pieces:
  // three entries with two to keep, so "a", dated 1, goes. Counting the pieces alone would find
  // two and evict nothing.
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 2);
  const json expected{{"b", text_test_entry(2, "o")}, {"c", text_test_entry(3, "o")}};
  EXPECT_EQ(whole_session_document(doc, &pieces)["items"], expected);
  EXPECT_EQ(pieces.text(doc), base::stored_json(json{{"items", expected}}));
}

}  // namespace
}  // namespace tessary::dialects
