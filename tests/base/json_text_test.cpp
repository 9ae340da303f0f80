#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json_text.hpp"

namespace tessary::base {
namespace {

using nlohmann::json;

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
      "cut \xe4\xb8",                                     // truncated sequence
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
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9",
                                  "\xf0\x9f\x98\x80", "\xff", " ", "~"};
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
  static const std::string kPieces[] = {"a", "key", "\"", "\\", "\n", "\t", "\x01", "\x7f", "\xc3\xa9",
                                        "\xf0\x9f\x98\x80", "\xff", "\xed\xa0\x80", "/"};
  auto text = [&] {
    std::string out;
    for (int i = random() % 5; i > 0; --i) out += kPieces[random() % std::size(kPieces)];
    return out;
  };
  switch (random() % (depth > 3 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return static_cast<std::int64_t>(random()) - (1ll << 31);
    case 3: return std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 200) - 100);
    case 4: return static_cast<std::uint64_t>(random()) * 1000003ull;
    case 5: return text();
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
  const json fixed[] = {json(), json::object(), json::array(), json(-0.0), json(1e300), json(0.1),
                        json(std::numeric_limits<std::int64_t>::min()), json(std::numeric_limits<std::uint64_t>::max()),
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

}  // namespace
}  // namespace tessary::base
