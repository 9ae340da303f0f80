#include "base/json_text.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/stored_json_text.hpp"

namespace tessary::base {
namespace {

using nlohmann::json;

// The deepest nesting the readers take.
constexpr int kMaxJsonDepth = 500;

std::string library_text(const json &value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The one-pass string escaper must give the library's bytes exactly: content blocks are
// addressed by the hash of that text, so a different byte would store a block twice.
TEST(WireJsonString, GivesTheLibrarysTextForEveryKindOfCharacter) {
  const std::string cases[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      std::string("controls \x01\x02\x1f and \b\f\n\r\t", 23),
      std::string("nul \0 inside", 12),
      "delete \x7f stays",
      "\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80",  // valid multi-byte
      "cut \xe4\xb8",                                   // truncated sequence
      "lone \x80 continuation",
      "surrogate \xed\xa0\x80 encoded",
      "overlong \xc0\xaf slash",
      "above \xf4\x90\x80\x80 range",
  };
  for (const auto &text : cases) {
    EXPECT_EQ(wire_json_string(text), library_text(json(text), -1)) << text;
  }
  // And over random bytes, mostly printable with the occasional special.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      int b = byte(random);
      text += static_cast<char>(b < 200 ? 'a' + b % 26 : b);
    }
    ASSERT_EQ(wire_json_string(text), library_text(json(text), -1)) << round;
  }
  // Plain text tested eight bytes at a time: one special or multi-byte character at
  // every place of the words, in texts of every length around them.
  const std::string specials[] = {
      "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", " ", "~"};
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto &special : specials) {
        std::string text(length, 'p');
        text.insert(at, special);
        ASSERT_EQ(wire_json_string(text), library_text(json(text), -1)) << length << " " << at;
      }
    }
  }
}

// A random document of every kind of value, with keys and strings drawn from text
// that needs escaping, is broken UTF-8 or is multi-byte.
json random_document(std::mt19937 &random, int depth) {
  static const std::string kPieces[] = {
      "a", "key", "\"", "\\", "\n", "\t", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xed\xa0\x80", "/"};
  auto text = [&] {
    std::string out;
    for (int i = random() % 5; i > 0; --i) out += kPieces[random() % std::size(kPieces)];
    return out;
  };
  switch (random() % (depth > 3 ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return random() % 2 == 0;
    case 2:
      return static_cast<std::int64_t>(random()) - (1ll << 31);
    case 3:
      return std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 200) - 100);
    case 4:
      return static_cast<std::uint64_t>(random()) * 1000003ull;
    case 5:
      return text();
    case 6: {
      json items = json::array();
      for (int i = random() % 4; i > 0; --i) items.push_back(random_document(random, depth + 1));
      return items;
    }
    default: {
      json members = json::object();
      for (int i = random() % 4; i > 0; --i) members[text()] = random_document(random, depth + 1);
      return members;
    }
  }
}

// Stored documents are compared and hashed as text, and wire bodies are kept when
// unchanged: our writer must give the library's bytes, compact and indented.
TEST(JsonText, WireAndStoredTextAreTheLibrarysForEveryKindOfDocument) {
  const json fixed[] = {json(),
                        json::object(),
                        json::array(),
                        json(-0.0),
                        json(1e300),
                        json(0.1),
                        json(std::numeric_limits<std::int64_t>::min()),
                        json(std::numeric_limits<std::uint64_t>::max()),
                        json{{"empty", json::object()}, {"list", json::array({json::array(), json::object(), 1})}}};
  for (const json &value : fixed) {
    EXPECT_EQ(wire_json(value), library_text(value, -1));
    EXPECT_EQ(stored_json(value), library_text(value, 2));
  }
  std::mt19937 random(11);
  for (int round = 0; round < 5000; ++round) {
    const json value = random_document(random, 0);
    ASSERT_EQ(wire_json(value), library_text(value, -1)) << round;
    ASSERT_EQ(stored_json(value), library_text(value, 2)) << round;
  }
}

// The stored text made from a compact text is the stored text of its value, at any
// depth, whatever the document holds (strings with quotes, brackets and escapes).
TEST(JsonText, StoredTextFromCompactTextIsTheValuesStoredText) {
  std::mt19937 random(23);
  for (int round = 0; round < 3000; ++round) {
    const json value = round == 0 ? json{{"a\"[{,:", "}]\\\"x"}, {"e", json::object()}} : random_document(random, 0);
    const int depth = round % 4;
    std::string expected = "prefix";
    append_stored_json(expected, value, depth);
    std::string made = "prefix";
    append_stored_json_text(made, wire_json(value), depth);
    ASSERT_EQ(made, expected) << round << ": " << wire_json(value);
  }
}

// Long keys and values with a special, a multi-byte character or a broken sequence at
// every place of their words, among other members: a value the library has to write
// (broken UTF-8) takes back only its own bytes, and the text grows past its first room
// many times over. Appended text keeps what was there before it.
TEST(JsonText, LongTextsAmongOtherMembersGiveTheLibrarysText) {
  const std::string specials[] = {"\"",   "\n",           "\x1f",    "\xc3\xa9", "\xf0\x9f\x98\x80",
                                  "\xff", "\xed\xa0\x80", "\xe4\xb8"};
  json document = json::object();
  std::size_t made = 0;
  for (std::size_t length = 0; length < 24; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto &special : specials) {
        std::string text(length, 'p');
        text.insert(at, special);
        const std::string name = "k" + std::to_string(made++);
        json member = {{"before", name}, {"text", text}, {"after", json::array({text, 1, nullptr})}};
        member[text + name] = text;
        const json alone = member;
        EXPECT_EQ(wire_json(alone), library_text(alone, -1)) << name;
        document[name] = std::move(member);
      }
    }
  }
  const std::string whole = library_text(document, -1);
  ASSERT_GT(whole.size(), std::size_t{100000});
  EXPECT_EQ(wire_json(document), whole);
  EXPECT_EQ(stored_json(document), library_text(document, 2));
  std::string appended = "[\n  ";
  append_stored_json(appended, document, 1);
  const json wrapped = json::array({document});
  EXPECT_EQ(appended + "\n]", library_text(wrapped, 2));
}

// The same value down to the kind of every number (integer, unsigned, float), which
// equality alone does not tell apart.
bool same_value(const json &a, const json &b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_value(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

// Our reading of `text` must be the library's: the same value, or a refusal where the
// library refuses (with its message).
void expect_read_as_library(const std::string &text) {
  const json expected = json::parse(text, nullptr, false);
  const std::optional<json> got = try_parse_json(text);
  const Result<json> parsed = parse_json(text);
  if (expected.is_discarded()) {
    EXPECT_FALSE(got.has_value()) << text;
    ASSERT_FALSE(parsed.ok()) << text;
    try {
      const json never = json::parse(text);
      ADD_FAILURE() << "the library took " << never.dump();
    } catch (const json::exception &e) {
      EXPECT_EQ(parsed.error(), e.what());
    }
    return;
  }
  ASSERT_TRUE(got.has_value()) << text;
  EXPECT_TRUE(same_value(*got, expected)) << text << "\n" << got->dump() << "\n" << expected.dump();
  ASSERT_TRUE(parsed.ok()) << text;
  EXPECT_TRUE(same_value(*parsed, expected)) << text;
}

// An object's text made without some members and filled in afterwards is the whole
// object's text byte for byte, whichever of its keys the left-out names sort among.
TEST(GappedWireJson, FilledTextIsTheWholeObjectsText) {
  const std::vector<std::string_view> names = {"costSnapshot", "sessionId", "turn"};
  const json values[] = {json{{"version", 1}, {"costUsd", 0.25}}, "session-\u00e9\"x", 7};
  const json objects[] = {
      json::object(),
      {{"id", "t"}},
      {{"a", 1}},
      {{"zz", nullptr}},
      {{"a", 1}, {"completedAt", "x"}, {"id", "t"}, {"source", "s"}, {"tz", true}, {"upstream", json::array()}},
      {{"costSnapshoT", 1}, {"costSnapshot0", 2}, {"sessionI", 3}, {"turn_", {{"k", "v"}}}},
      {{"\u00e9", "e"}, {"t", json::object()}},
  };
  for (const json &object : objects) {
    SCOPED_TRACE(object.dump());
    const GappedWireJson gapped = gapped_wire_json(object, names);
    ASSERT_EQ(gapped.at.size(), names.size());
    EXPECT_EQ(gapped.text, wire_json(object));
    json whole = object;
    std::vector<const json *> pointers;
    for (std::size_t i = 0; i < names.size(); ++i) {
      whole[std::string(names[i])] = values[i];
      pointers.push_back(&values[i]);
    }
    EXPECT_EQ(fill_wire_json_gaps(gapped, names, pointers, "\n"), wire_json(whole) + "\n");
    // One name alone, at each of the places a name can take.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string_view one[] = {names[i]};
      const json *value[] = {&values[i]};
      json with_one = object;
      with_one[std::string(names[i])] = values[i];
      EXPECT_EQ(fill_wire_json_gaps(gapped_wire_json(object, one), one, value), wire_json(with_one)) << names[i];
    }
  }
}

// Lines are made one after another in the memory of the line made before, and filled
// over the buffer the line before was filled in (as the trace writer reuses its
// buffers): each text is its own object's, whatever longer or shorter text the buffer
// held before.
TEST(GappedWireJson, EachLineIsItsOwnWhateverWasMadeBefore) {
  const std::vector<std::string_view> names = {"costSnapshot", "sessionId", "turn"};
  const json values[] = {json{{"version", 1}}, "session-1", 3};
  const std::vector<const json *> pointers = {&values[0], &values[1], &values[2]};
  const json objects[] = {
      {{"body", std::string(5000, 'x')}, {"id", "long"}},
      {{"id", "t"}},
      json::object(),
      {{"body", std::string(std::size_t{3} << 20, 'y')}},
      {{"a", "\"quoted\""}, {"z", 1}},
  };
  std::string room;
  std::string filled = "left from before";
  for (const json &object : objects) {
    GappedWireJson gapped = gapped_wire_json(object, names, std::move(room));
    EXPECT_EQ(gapped.text, library_text(object, -1)) << gapped.text.size();
    json whole = object;
    for (std::size_t i = 0; i < names.size(); ++i) whole[std::string(names[i])] = values[i];
    fill_wire_json_gaps(filled, gapped, names, pointers, "\n");
    EXPECT_EQ(filled, library_text(whole, -1) + "\n") << filled.size();
    room = std::move(gapped.text);
  }
}

TEST(ParseJson, ReadsTheEdgesOfTheGrammarAsTheLibraryDoes) {
  const std::string cases[] = {
      // numbers: kinds, limits, forms the grammar refuses
      "0",
      "-0",
      "7",
      "-7",
      "0.0",
      "-0.0",
      "1e5",
      "1E+5",
      "1e-5",
      "2.5e-3",
      "123.456",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999999",
      "-9223372036854775808",
      "-9223372036854775809",
      "-18446744073709551616",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "0.1000000000000000055511151231257827",
      "01",
      "-01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "1.5.2",
      "NaN",
      "Infinity",
      // strings: escapes, surrogates, controls, UTF-8 well and ill formed
      R"("")",
      R"("plain")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u4e2d")",
      R"("\u0000")",
      R"("\ud83d\ude00")",
      R"("\uD83D\uDE00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83d\u0041")",
      R"("\ud83dx")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\x")",
      R"("\)",
      "\"tab\there\"",
      "\"new\nline\"",
      std::string("\"nul\0\"", 6),
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xe4\xb8\xad\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"",
      "\"\xc3\"",
      "\"\xe4\xb8\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\x80\"",
      "\"\xff\"",
      "\"unterminated",
      "\"long plain run of text that is longer than eight bytes \\n with an escape\"",
      // structure, whitespace, repeated keys, literals
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      "{\"a\":1,\"a\":2}",
      "{\"a\":{\"b\":1},\"a\":[3]}",
      "{\"b\":1,\"a\":2,\"c\":3}",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "[1 2]",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "True",
      "[true,false,null]",
      "{} {}",
      "[] x",
      "",
      " ",
      "\xef\xbb\xbf{}",
      "\xef\xbb\xbf",
      "// comment\n{}",
      "{\"a\":1}\x0c",
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth - 1, ']'),
  };
  for (const std::string &text : cases) expect_read_as_library(text);
}

TEST(ParseJson, ReadsRandomDocumentsAndTheirCorruptionsAsTheLibraryDoes) {
  std::mt19937 random(23);
  for (int round = 0; round < 3000; ++round) {
    const json value = random_document(random, 0);
    std::string text = round % 2 == 0 ? library_text(value, -1) : library_text(value, round % 5);
    expect_read_as_library(text);
    // Some damage: a byte changed, dropped or doubled.
    if (text.empty()) continue;
    const std::size_t at = random() % text.size();
    std::string broken = text;
    switch (random() % 3) {
      case 0:
        broken[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        broken.erase(at, 1);
        break;
      default:
        broken.insert(at, 1, broken[at]);
    }
    expect_read_as_library(broken);
  }
}

// Writing a document recurses once per level: a body of a few megabytes of "[" that
// the library would take must be refused before anything writes it.
TEST(ParseJson, NestingDeeperThanTheLimitIsRefused) {
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  ASSERT_TRUE(try_parse_json(deepest).has_value());
  EXPECT_EQ(wire_json(*try_parse_json(deepest)), deepest);
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < kMaxJsonDepth; ++i) text += "{\"a\":";
    return text + "1" + std::string(kMaxJsonDepth, '}');
  }();
  EXPECT_TRUE(parse_json(objects).ok());

  for (const std::string &text : {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
                                  "{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
                                  std::string(1000000, '[') + std::string(1000000, ']')}) {
    EXPECT_FALSE(try_parse_json(text).has_value());
    const Result<json> parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find("nested"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tessary::base
