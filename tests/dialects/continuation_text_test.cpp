// A session document's text made from its pieces is the text a whole dump writes, for
// odd entries and after every kind of change a publication makes.
#include "dialects/continuation_text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_memory.hpp"
#include "base/json_text.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

json text_test_entry(std::uint64_t at, const std::string &owner) { return json{{"at", at}, {"owner", owner}}; }

// Documents whose keys and values need the dump's escaping, unicode, large and negative
// numbers, nesting at the top level and empty or missing maps.
std::vector<json> odd_session_documents() {
  const std::string invalid_utf8 = std::string("bad\xff", 4) + "\xc3";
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
             {"😀", json{{"at", -5}, {"owner", "d"}, {"extra", {1.5, 1e300, 0.1, -0.0, nullptr}}}}}},
           {"latestResponse", std::string(64, 'a')},
           {"seals", {{"f00d", json{{"at", 7}, {"owner", "o"}, {"source", "s"}}}}},
           {"usesDefaultModel", true},
           {"zz", json::array({json::object(), json::array(), json{{"k", {{"deep", "v"}}}}})}},
      json{{"items", {{invalid_utf8, text_test_entry(1, invalid_utf8)}}}, {"seals", "not a map"}},
      json{{"items", {{"a", json::array({1, 2})}, {"b", "text"}, {"c", nullptr}, {"d", json::object()}}}},
  };
}

TEST(SessionDocumentText, PiecesOfOddDocumentsGiveTheWholeDump) {
  for (const json &doc : odd_session_documents()) {
    EXPECT_EQ(SessionDocumentText(doc).text(doc), base::stored_json(doc)) << doc.dump();
  }
}

TEST(SessionDocumentText, EntriesSetReplacedAndErasedKeepTheTextEqualToTheWholeDump) {
  for (json doc : odd_session_documents()) {
    if (!doc.contains("items") || !doc["items"].is_object()) doc["items"] = json::object();
    SessionDocumentText pieces(doc);
    // Before the first key, between keys, after the last, and over an existing one.
    for (const std::string key : {"!", "m", "~~", "msg_\"quoted\"", "\xe2\x80\xa8", "0"}) {
      doc["items"][key] = text_test_entry(9, "new \"owner\"\n");
      pieces.note_entry(doc, SessionDocumentText::kItems, key);
      ASSERT_EQ(pieces.text(doc), base::stored_json(doc)) << key;
    }
    doc["items"].erase("m");
    pieces.note_entry(doc, SessionDocumentText::kItems, "m");
    EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
    doc["seals"] = json::object();
    doc["seals"]["s1"] = json{{"at", 1}, {"owner", "o"}, {"source", "h"}};
    pieces.note_entry(doc, SessionDocumentText::kSeals, "s1");
    EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
    doc["at"] = 12345678901234ull;
    EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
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
  EXPECT_GE(fifty, pieces.text(doc).size() -
                       base::stored_json(json{{"items", json::object()}, {"seals", json::object()}}).size());
  EXPECT_EQ(SessionDocumentText(doc).bytes_held(), fifty) << "cut anew from the document, the same";

  doc["seals"]["seal"] = json{{"at", 1}, {"owner", "o"}, {"source", "h"}};
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  EXPECT_GT(pieces.bytes_held(), fifty);
  doc["seals"].erase("seal");
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  EXPECT_EQ(pieces.bytes_held(), fifty) << "erased";

  doc["items"]["msg_0"] = text_test_entry(0, std::string(5000, 'o'));
  pieces.note_entry(doc, SessionDocumentText::kItems, "msg_0");
  EXPECT_GT(pieces.bytes_held(), fifty + 4000) << "replaced by a larger one";
  doc["items"]["a_new_oldest"] = text_test_entry(0, "o");
  pieces.note_entry(doc, SessionDocumentText::kItems, "a_new_oldest");
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 49);
  EXPECT_FALSE(doc["items"].contains("msg_0"));
  EXPECT_EQ(pieces.bytes_held(), SessionDocumentText(doc).bytes_held()) << "evicted";
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 0);
  EXPECT_EQ(pieces.bytes_held(), empty);
}

// What a kept or queued session document holds is learnt from its pieces, without a walk
// over its entries: the parsed document and the pieces, exactly.
TEST(SessionDocumentText, DocumentBytesHeldAreTheParsedDocumentAndThePiecesThroughEveryChange) {
  for (const json &odd : odd_session_documents()) {
    SessionDocumentText pieces(odd);
    EXPECT_EQ(pieces.document_bytes_held(odd), base::json_held_bytes(odd) + pieces.bytes_held()) << odd.dump();
  }
  json doc{{"items", json::object()}, {"seals", json::object()}, {"owner", std::string(64, 'o')}};
  SessionDocumentText pieces(doc);
  auto expect_exact = [&](const char *step) {
    EXPECT_EQ(pieces.document_bytes_held(doc), base::json_held_bytes(doc) + pieces.bytes_held()) << step;
  };
  expect_exact("empty");
  for (int i = 0; i < 40; ++i) {
    const std::string key = "msg_with_a_long_identifier_" + std::to_string(i);
    doc["items"][key] = text_test_entry(static_cast<std::uint64_t>(i), std::string(64, 'a'));
    pieces.note_entry(doc, SessionDocumentText::kItems, key);
  }
  expect_exact("added");
  EXPECT_GT(pieces.document_bytes_held(doc), 3 * pieces.text(doc).size()) << "parsed and in pieces";
  doc["items"]["msg_with_a_long_identifier_3"] = text_test_entry(3, std::string(3000, 'b'));
  pieces.note_entry(doc, SessionDocumentText::kItems, "msg_with_a_long_identifier_3");
  expect_exact("replaced");
  doc["seals"]["seal"] = json{{"at", 1}, {"owner", "o"}, {"source", "h"}};
  pieces.note_entry(doc, SessionDocumentText::kSeals, "seal");
  doc["items"].erase("msg_with_a_long_identifier_5");
  pieces.note_entry(doc, SessionDocumentText::kItems, "msg_with_a_long_identifier_5");
  expect_exact("sealed and erased");
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 10);
  expect_exact("evicted");
  doc["items"]["behind"] = text_test_entry(99, "o");
  expect_exact("changed behind the pieces");
}

TEST(SessionDocumentText, MapChangedBehindThePiecesIsWrittenWhole) {
  json doc{{"items", {{"a", text_test_entry(1, "o")}}}};
  SessionDocumentText pieces(doc);
  doc["items"]["b"] = text_test_entry(2, "o");  // not noted
  EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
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
  pieces.note_entry(doc, SessionDocumentText::kItems, "k2");
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 3);
  // Undated k3 and k6 (a text "at" counts as none) go first, then k0 and k4 of the
  // oldest time, by key.
  json expected{{"k1", text_test_entry(5, "o")}, {"k2", text_test_entry(10, "o")}, {"k5", text_test_entry(9, "o")}};
  EXPECT_EQ(doc["items"], expected);
  EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 3);
  EXPECT_EQ(doc["items"].size(), 3u);
}

TEST(SessionDocumentText, EvictionAfterAChangeBehindThePiecesStillKeepsTheNewest) {
  json doc{{"items", {{"a", text_test_entry(1, "o")}, {"b", text_test_entry(2, "o")}}}};
  SessionDocumentText pieces(doc);
  doc["items"]["c"] = text_test_entry(3, "o");  // not noted
  pieces.evict_oldest(doc, SessionDocumentText::kItems, 2);
  EXPECT_EQ(doc["items"], (json{{"b", text_test_entry(2, "o")}, {"c", text_test_entry(3, "o")}}));
  EXPECT_EQ(pieces.text(doc), base::stored_json(doc));
}

}  // namespace
}  // namespace tessary::dialects
