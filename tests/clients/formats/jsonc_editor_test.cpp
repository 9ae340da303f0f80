/*
 * Pins down, byte for byte, how the JSONC editor changes text that holds comments and trailing
 * commas. An edit reads the whole document first, then cuts or inserts bytes in the original text,
 * so what lies outside the edit keeps its spelling. The tests cover single sets and removals, list
 * elements, editing a document towards a wanted value, and the scans that yield byte offsets. The
 * last ones run a group of patches on a file through write_json_group_evidence, which returns the
 * new text and a record of the old state and leaves writing to the caller.
 */
#include "clients/formats/jsonc_editor.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

std::string fixture() { return testing::read_file(testing::test_data("client_configs/opencode.jsonc")); }

// An empty value removes the path. A refused edit is recorded as a failure and gives the text back
// unchanged, so that a chain of edits can go on and the caller's comparison still runs.
std::string set(const std::string &text, const JsonKeyPath &path, const std::optional<json> &value) {
  auto result = jsonc_set_value(text, path, value);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error()) << "\n" << text;
  return result.ok() ? *result : text;
}

TEST(JsoncEditor, CommentedOpencodeConfigCleansToJsonOfTheSameLength) {
  const std::string text = fixture();
  auto cleaned = jsonc_parse_document(text);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // Comments are blanked with spaces, not cut out, so an offset found in the cleaned text points
  // at the same byte of the original. The loop below also needs equal lengths to index both texts
  // with i.
  ASSERT_EQ(cleaned->size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((*cleaned)[i] != text[i]) {
      ASSERT_EQ((*cleaned)[i], ' ') << "at " << i;
    }
  }
  // Line breaks inside the block comment stay, so positions keep their lines.
  EXPECT_EQ(std::count(cleaned->begin(), cleaned->end(), '\n'), std::count(text.begin(), text.end(), '\n'));
  auto value = jsonc_to_value(text);
  ASSERT_TRUE(value.ok());
  // Comment marks inside strings are data. The second string also has escaped quotes before its
  // marks, so a scan that took those quotes for the string's end would blank part of the value.
  EXPECT_EQ((*value)["provider"]["local"]["name"], "Local // gateway");
  EXPECT_EQ((*value)["provider"]["local"]["options"]["headers"]["X-Note"], "a \"quoted\" /* not a comment */ value");
  EXPECT_EQ((*value)["provider"]["local"]["models"]["gpt-oss:20b"], json::object());
  EXPECT_EQ((*value)["instructions"], json({"CONTRIBUTING.md", "docs/guidelines.md"}));
}

TEST(JsoncEditor, EditsOfTheFixtureChangeOnlyTheirBytes) {
  const std::string text = fixture();
  const std::string model = set(text, {"model"}, json("local/qwen3-coder"));
  std::string expected = text;
  // 29 is the length of the old value as written: 27 characters and its two quotes.
  expected.replace(expected.find("\"anthropic/claude-sonnet-4-5\""), 29, "\"local/qwen3-coder\"");
  EXPECT_EQ(model, expected);

  // Insertion after a trailing comma adds no second comma but one of its own, on a line
  // indented like the member before it; comments stay.
  const std::string added = set(text, {"provider", "local", "options", "timeout"}, json(30000));
  EXPECT_NE(added.find("\"headers\": { \"X-Note\": \"a \\\"quoted\\\" /* not a comment */ value\" },\n"
                       "        \"timeout\": 30000,\n      },"),
            std::string::npos)
      << added;
  // The inserted line carries its own trailing comma, so taking the member out again has to remove
  // that whole line and leave the comma of the member before it alone.
  EXPECT_EQ(set(added, {"provider", "local", "options", "timeout"}, std::nullopt), text);
  EXPECT_EQ((*jsonc_to_value(added))["provider"]["local"]["options"]["timeout"], 30000);
  EXPECT_NE(added.find("// a \"//\" inside a string is no comment"), std::string::npos);

  // Removing what is absent succeeds and changes nothing, also when the parent object is missing;
  // no level is created on the way.
  EXPECT_EQ(set(text, {"provider", "local", "absent"}, std::nullopt), text);
  EXPECT_EQ(set(text, {"nowhere", "deeper"}, std::nullopt), text);
}

// One edit of the table below: the whole text before and after, with an empty value standing for
// removal. The name is printed when the case fails.
struct Case {
  const char *name;
  std::string before;
  JsonKeyPath path;
  std::optional<json> value;
  std::string after;
};

TEST(JsoncEditor, SetAndRemoveFollowTheCutAndInsertionRules) {
  // A new separator goes right behind the last value, ahead of a comment on that line: "1 // x, y"
  // becomes "1, // x, y". Where a trailing comma is there already, it serves as the separator and
  // the new member gets one of its own, so {"a": 1,} becomes {"a": 1, "b": true,}. A removed
  // member takes the comma after it along, or the one before it when it is last without a trailing
  // comma. An empty path replaces the document together with its comments.
  const std::vector<Case> cases = {
      {"last member replaced, comment and trailing comma kept",
       "{\n  \"a\": 1, // one\n  \"b\": 2,\n}",
       {"b"},
       json(30),
       "{\n  \"a\": 1, // one\n  \"b\": 30,\n}"},
      {"missing chain created one level at a time, each a step deeper",
       "{}",
       {"security", "auth", "selectedType"},
       json("oauth"),
       "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"oauth\"\n    }\n  }\n}"},
      {"insertion beside a member on the brace's line", "{\"a\": 1}", {"b"}, json(true), "{\"a\": 1, \"b\": true}"},
      {"insertion beside a trailing comma keeps that style",
       "{\"a\": 1,}",
       {"b"},
       json(true),
       "{\"a\": 1, \"b\": true,}"},
      {"insertion after a trailing comma right behind the last value",
       "{\n  \"a\": {\"x\": 1},\n}",
       {"b"},
       json(true),
       "{\n  \"a\": {\"x\": 1},\n  \"b\": true,\n}"},
      {"a comma inside a comment is no trailing comma",
       "{\"a\": 1 // x, y\n}",
       {"b"},
       json(2),
       "{\"a\": 1, // x, y\n  \"b\": 2\n}"},
      {"a lone comma in an empty object", "{,}", {"b"}, json(2), "{\n  \"b\": 2,}"},
      {"insertion on its own line, after the comment that ends the last one's",
       "{\n\t\"a\": {\n\t\t\"b\": 1 // one\n\t}\n}\n",
       {"a", "c"},
       json("x"),
       "{\n\t\"a\": {\n\t\t\"b\": 1, // one\n\t\t\"c\": \"x\"\n\t}\n}\n"},
      {"insertion into an empty object a step deeper, tabs as the document has them",
       "{\n\t\"a\": {}\n}",
       {"a", "b"},
       json(1),
       "{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}"},
      {"new lines end as the document's do",
       "{\r\n  \"a\": 1\r\n}\r\n",
       {"b"},
       json(2),
       "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n"},
      {"remove with a comma after", "{\"a\": 1, \"b\": 2}", {"a"}, std::nullopt, "{\"b\": 2}"},
      {"remove the last of two", "{\"a\": 1, \"b\": 2}", {"b"}, std::nullopt, "{\"a\": 1}"},
      {"remove the only member", "{ \"a\": 1 }", {"a"}, std::nullopt, "{}"},
      {"remove keeps the comments around",
       "{\n  // about a\n  \"a\": 1, /* tail */\n  \"b\": 2\n}",
       {"a"},
       std::nullopt,
       "{\n  // about a\n  /* tail */\n  \"b\": 2\n}"},
      {"remove the last member's lines and the comma before it",
       "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": 2\n  }\n}\n",
       {"b"},
       std::nullopt,
       "{\n  \"a\": 1\n}\n"},
      {"remove a member between others with its line",
       "{\r\n  \"a\": 1,\r\n  \"b\": 2,\r\n  \"c\": 3\r\n}",
       {"b"},
       std::nullopt,
       "{\r\n  \"a\": 1,\r\n  \"c\": 3\r\n}"},
      {"remove the last member, the user's trailing comma stays",
       "{\n  \"a\": 1,\n  \"b\": 2,\n}",
       {"b"},
       std::nullopt,
       "{\n  \"a\": 1,\n}"},
      {"remove the last member, the comment on the line before stays",
       "{\n  \"a\": 1, // one\n  \"b\": 2\n}",
       {"b"},
       std::nullopt,
       "{\n  \"a\": 1 // one\n}"},
      {"remove an absent key", "{\"a\": {\"b\": 1}} // end", {"a", "c"}, std::nullopt, "{\"a\": {\"b\": 1}} // end"},
      {"keys found through escapes", "{\"\\u0061\": 1}", {"a"}, json(2), "{\"\\u0061\": 2}"},
      {"empty path replaces the document", "// c\n{}", {}, json({{"k", 1}}), "{\"k\":1}"},
  };
  for (const Case &c : cases) EXPECT_EQ(set(c.before, c.path, c.value), c.after) << c.name;
}

// Every created member taken out again gives back the text as it was, whatever the
// layout around it: a restore after an unrelated edit leaves no trace of the takeover.
TEST(JsoncEditor, RemovingWhatWasCreatedGivesBackTheBytes) {
  const std::vector<std::pair<const char *, std::string>> documents = {
      {"pretty", "{\n  \"a\": 1,\n  \"nested\": {\n    \"x\": [1, 2]\n  }\n}\n"},
      {"trailing commas", "{\n  \"a\": 1,\n  \"nested\": {\n    \"x\": true,\n  },\n}\n"},
      {"comments after the last member", "{\n  \"a\": 1, // one\n  \"nested\": {\n    \"x\": 2 /* two */\n  }\n}"},
      {"carriage returns", "{\r\n  \"a\": 1,\r\n  \"nested\": {\r\n    \"x\": null\r\n  }\r\n}\r\n"},
      {"tabs", "{\n\t\"a\": 1,\n\t\"nested\": {\n\t\t\"x\": \"y\"\n\t}\n}"},
      {"one line", "{\"a\": 1, \"nested\": {\"x\": 1}}"},
      {"empty", "{}"},
      {"empty nested", "{\n  \"nested\": {}\n}\n"},
  };
  // A new top-level member, a member of an object that is there, and a member whose two parent
  // objects have to be created first.
  const JsonKeyPath paths[] = {{"added"}, {"nested", "added"}, {"fresh", "deeper", "added"}};
  for (const auto &[name, text] : documents) {
    for (const JsonKeyPath &path : paths) {
      SCOPED_TRACE(std::string(name) + " " + path.front());
      // The empty document has no nested object. Setting the path there would create one, and
      // removing the leaf alone would leave it behind, so the text could not come back equal.
      if (path.front() == "nested" && jsonc_to_value(text)->count("nested") == 0) continue;
      const std::string added = set(text, path, json({{"k", "v"}}));
      // The lookup returns a pointer into the parsed value, here a temporary that lives until this
      // statement ends; it must not be kept for later.
      EXPECT_EQ(*json_lookup_path(*jsonc_to_value(added), path), json({{"k", "v"}})) << added;
      // Removing the leaf leaves its created parents as empty objects. For the path of three keys
      // depth runs 2, then 1, taking out fresh.deeper and then fresh. For a path of one key depth
      // starts at 0 and the loop is not entered, so the unsigned counter does not wrap.
      std::string removed = set(added, path, std::nullopt);
      // The objects made on the way go as a restore takes them out, innermost first.
      for (std::size_t depth = path.size() - 1; depth >= 1 && path.front() == "fresh"; --depth)
        removed =
            set(removed, JsonKeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)), std::nullopt);
      EXPECT_EQ(removed, text) << added;
    }
  }
}

TEST(JsoncEditor, ArrayElementsAreAppendedAndRemovedInTheListsLayout) {
  const std::string text =
      "{\n  \"entries\": [\n    {\"id\": \"a\"},\n    {\"id\": \"b\"}, // mine\n  ],\n"
      "  \"inline\": [1, 2]\n}\n";
  auto appended = jsonc_append_element(text, {"entries"}, json({{"id", "c"}}));
  ASSERT_TRUE(appended.ok()) << appended.error();
  // The list ends in a trailing comma, so the new element gets one too. It goes on the line after
  // the comment, which stays with element b, and its members are spread over lines although its
  // neighbours are written on one.
  EXPECT_EQ(*appended,
            "{\n  \"entries\": [\n    {\"id\": \"a\"},\n    {\"id\": \"b\"}, // mine\n"
            "    {\n      \"id\": \"c\"\n    },\n  ],\n  \"inline\": [1, 2]\n}\n");
  auto removed = jsonc_remove_element(*appended, {"entries"}, 2);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, text);
  auto first = jsonc_remove_element(text, {"entries"}, 0);
  ASSERT_TRUE(first.ok());
  // The first element goes with its comma and its whole line; no blank line is left behind.
  EXPECT_EQ(*first, "{\n  \"entries\": [\n    {\"id\": \"b\"}, // mine\n  ],\n  \"inline\": [1, 2]\n}\n");
  auto beside = jsonc_append_element(text, {"inline"}, json(3));
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ((*jsonc_to_value(*beside))["inline"], json({1, 2, 3}));
  EXPECT_NE(beside->find("[1, 2, 3]"), std::string::npos) << *beside;
  // An empty path addresses the document's root, which may itself be the list.
  auto root = jsonc_append_element("[\n  1\n]\n", {}, json(2));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, "[\n  1,\n  2\n]\n");

  // Unlike the removal of an absent member, an index past the end is an error, and so is appending
  // to a list that is not there. The last case differs: inline exists but is an array, so the key
  // x cannot be looked up in it.
  EXPECT_EQ(jsonc_remove_element(text, {"entries"}, 5).error(), kJsoncMissingValue);
  EXPECT_EQ(jsonc_append_element(text, {"absent"}, json(1)).error(), kJsoncMissingValue);
  EXPECT_EQ(jsonc_append_element(text, {"inline", "x"}, json(1)).error(), kJsoncNotObject);
}

TEST(JsoncEditor, EditingToAValueChangesOnlyWhatDiffers) {
  // Claude Code's settings as a user keeps them: keys in their own order, hooks, arrays
  // on one line, CRLF line ends and no final newline.
  const std::string text =
      "{\r\n  \"permissions\": {\r\n    \"allow\": [\"Bash(npm run test:*)\", \"Read(~/notes/**)\"],\r\n"
      "    \"deny\": []\r\n  },\r\n  \"hooks\": {\r\n    \"PostToolUse\": [\r\n      {\"matcher\": \"Edit\", "
      "\"hooks\": [{\"type\": \"command\", \"command\": \"prettier -w\"}]}\r\n    ]\r\n  },\r\n"
      "  \"env\": {\r\n    \"EDITOR\": \"vi\",\r\n    \"ANTHROPIC_MODEL\": \"mine\"\r\n  },\r\n  \"model\": "
      "\"opus\"\r\n}";
  json wanted = *jsonc_to_value(text);
  wanted["env"].erase("ANTHROPIC_MODEL");
  wanted["env"]["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:1/_tsy/claude";
  // json keeps object keys sorted, so the created statusLine is written with command before type.
  // Members already in the text keep the user's order, since they are not written anew.
  wanted["statusLine"] = {{"type", "command"}, {"command", "status"}};
  auto edited = jsonc_edit_to_value(text, wanted);
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(
      *edited,
      "{\r\n  \"permissions\": {\r\n    \"allow\": [\"Bash(npm run test:*)\", \"Read(~/notes/**)\"],\r\n"
      "    \"deny\": []\r\n  },\r\n  \"hooks\": {\r\n    \"PostToolUse\": [\r\n      {\"matcher\": \"Edit\", "
      "\"hooks\": [{\"type\": \"command\", \"command\": \"prettier -w\"}]}\r\n    ]\r\n  },\r\n"
      "  \"env\": {\r\n    \"EDITOR\": \"vi\",\r\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:1/_tsy/claude\"\r\n"
      "  },\r\n  \"model\": \"opus\",\r\n  \"statusLine\": {\r\n    \"command\": \"status\",\r\n"
      "    \"type\": \"command\"\r\n  }\r\n}");
  auto back = jsonc_edit_to_value(*edited, *jsonc_to_value(text));
  ASSERT_TRUE(back.ok()) << back.error();
  // Everything but the removed member's own place comes back: it returns after the other.
  EXPECT_EQ(*jsonc_to_value(*back), *jsonc_to_value(text));
  EXPECT_NE(back->find("\"EDITOR\": \"vi\",\r\n    \"ANTHROPIC_MODEL\": \"mine\"\r\n  },"), std::string::npos) << *back;
  // A wanted value equal to the present one must give the same bytes, not a reformatted document.
  EXPECT_EQ(jsonc_edit_to_value(text, *jsonc_to_value(text)).value(), text);

  // An element dropped from a list and another added at its end are edited in place.
  const std::string meta =
      "{\n  \"appliedId\": \"a\",\n  \"entries\": [\n    {\"id\": \"a\", \"name\": \"Work\"},\n"
      "    {\"id\": \"old\", \"name\": \"Old\"}\n  ]\n}";
  json applied = *jsonc_to_value(meta);
  applied["appliedId"] = "t";
  applied["entries"] = json::array({{{"id", "a"}, {"name", "Work"}}, {{"id", "t"}, {"name", "T"}}});
  auto moved = jsonc_edit_to_value(meta, applied);
  ASSERT_TRUE(moved.ok()) << moved.error();
  // The kept element stays on its one line while the added one is spread out, which shows that the
  // list was edited and not rewritten as a whole.
  EXPECT_EQ(*moved,
            "{\n  \"appliedId\": \"t\",\n  \"entries\": [\n    {\"id\": \"a\", \"name\": \"Work\"},\n"
            "    {\n      \"id\": \"t\",\n      \"name\": \"T\"\n    }\n  ]\n}");
}

TEST(JsoncEditor, RefusalsNameWhatIsWrong) {
  const std::vector<std::pair<std::string, const char *>> documents = {
      {"{\"a\": 1 /* open", kJsoncCommentOpen},
      {"", kJsoncUnreadable},
      {"{\"a\": 1,,}", kJsoncUnreadable},
      {"{\"a\": 1} trailing", kJsoncUnreadable},
      {"{\"x\": {\"a\": 1, \"\\u0061\": 2}}", kJsoncDuplicateKey},
      {"[{\"k\": 1}, {\"k\": 2, \"k\": 3}]", kJsoncDuplicateKey},
  };
  for (const auto &[text, message] : documents) {
    auto cleaned = jsonc_parse_document(text);
    ASSERT_FALSE(cleaned.ok()) << text;
    EXPECT_EQ(cleaned.error(), message) << text;
    // An edit reads the whole document before it follows the path. The array at the root shows the
    // order: the key a could not be followed into it, yet the duplicate key is what gets reported.
    auto edited = jsonc_set_value(text, {"a"}, json(1));
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error(), message);
  }
  // "//" and "/*" inside strings, and escaped quotes, are no comments.
  EXPECT_TRUE(jsonc_parse_document("{\"a\": \"//\", \"b\": \"/*\", \"c\": \"\\\"//\"}").ok());

  auto not_object = jsonc_set_value("{\"a\": [1]}", {"a", "b"}, json(1));
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), kJsoncNotObject);
  // The member scan is called directly here, on text that was not parsed first, so it has to name
  // the missing colon itself. The 0 is the offset of the object's opening brace.
  auto no_colon = jsonc_find_member("{\"a\" 1}", 0, "a");
  ASSERT_FALSE(no_colon.ok());
  EXPECT_EQ(no_colon.error(), kJsoncMissingColon);
}

// A byte-order mark first is read past and kept; a fault is named by the editor's own
// text, never the reader's.
TEST(JsoncEditor, ByteOrderMarkIsReadPastAndKept) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string text = bom + "{\n  // mine\n  \"a\": 1\n}\n";
  auto value = jsonc_to_value(text);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, json({{"a", 1}}));
  // This local name hides the file's set helper for the rest of the test.
  auto set = jsonc_set_value(text, {"b"}, json(2));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, bom + "{\n  // mine\n  \"a\": 1,\n  \"b\": 2\n}\n");
  auto edited = jsonc_edit_to_value(text, json({{"a", 3}}));
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(*edited, bom + "{\n  // mine\n  \"a\": 3\n}\n");
  // Just one complete mark at the very start is passed over. Its first byte alone, the same byte
  // further in, and a second mark after the first are all unreadable.
  for (const std::string &bad :
       std::vector<std::string>{bom.substr(0, 1) + "{}", "{\"a\": \xEF}", bom + bom + "{}", "{\"a\": 1x}"}) {
    auto refused = jsonc_to_value(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), kJsoncUnreadable) << bad;
  }
}

// A created object or array is laid out one member or element per line, a step of the
// file's own indentation deeper; beside a member on the brace's line it stays on it.
TEST(JsoncEditor, CreatedValuesAreLaidOutInTheFilesIndentation) {
  const json provider = {
      {"name", "T"}, {"models", {{"m", {{"id", "m"}}}}}, {"tags", {"a", "b"}}, {"empty", json::object()}};
  // The step of four spaces is taken from the member already there and used for both created
  // levels, p and t, and for what lies below them. An empty object stays {} on its line.
  auto four = jsonc_set_value("{\n    \"a\": 1\n}\n", {"p", "t"}, provider);
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(*four,
            "{\n    \"a\": 1,\n    \"p\": {\n        \"t\": {\n            \"empty\": {},\n"
            "            \"models\": {\n                \"m\": {\n                    \"id\": \"m\"\n"
            "                }\n            },\n            \"name\": \"T\",\n            \"tags\": [\n"
            "                \"a\",\n                \"b\"\n            ]\n        }\n    }\n}\n");
  auto tabs = jsonc_append_element("[\r\n\t{\"x\": 1}\r\n]", {}, json({{"y", 2}}));
  ASSERT_TRUE(tabs.ok()) << tabs.error();
  // The tab and the carriage return are taken from the document as well; the element already there
  // keeps its one line.
  EXPECT_EQ(*tabs, "[\r\n\t{\"x\": 1},\r\n\t{\r\n\t\t\"y\": 2\r\n\t}\r\n]");
  auto beside = jsonc_set_value("{\"a\": 1}", {"b"}, json({{"c", 1}}));
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(*beside, "{\"a\": 1, \"b\": {\"c\":1}}");
}

TEST(JsoncEditor, ValueSpansEndAtTheirOwnLastByte) {
  const std::string text = "{\"s\": \"a\\\"b\", \"n\": -1.5e3, \"l\": [1, {\"x\": \"]\"}], \"t\": true}";
  const struct {
    const char *start;
    const char *value;
  } spans[] = {{"\"a\\\"b\"", "\"a\\\"b\""}, {"-1.5e3", "-1.5e3"}, {"[1,", "[1, {\"x\": \"]\"}]"}, {"true", "true"}};
  for (const auto &span : spans) {
    // The start text just has to find the value, so "[1," is enough for the list. The end returned
    // is one past the last byte, which makes *end - at the length. The bracket inside the string
    // "]" must not close the list early.
    const std::size_t at = text.find(span.start);
    auto end = jsonc_scalar_span(text, at);
    ASSERT_TRUE(end.ok()) << span.start;
    EXPECT_EQ(text.substr(at, *end - at), span.value);
  }
  EXPECT_EQ(jsonc_scalar_span(text, text.size()).error(), kJsoncMissingValue);
  EXPECT_EQ(jsonc_scalar_span("{ }", 1).error(), kJsoncMissingValue);
  EXPECT_FALSE(jsonc_scalar_span("12\f", 0).ok());  // a form feed does not end a number
  EXPECT_TRUE(jsonc_scalar_span("12:", 0).ok());
  EXPECT_FALSE(jsonc_scalar_span("tru ", 0).ok());
  // Five whitespace bytes and one more space come before x, so the result is 6. A form feed is
  // skipped here although it does not end a number above. With nothing but whitespace the result
  // is the text's size.
  EXPECT_EQ(jsonc_skip_whitespace(" \t\f\r\n x", 0), 6u);
  EXPECT_EQ(jsonc_skip_whitespace("  ", 0), 2u);
}

TEST(JsoncEditor, MemberLocationsCarryTheirCommas) {
  const std::string text = "{ \"a\": 1 , \"b\": {\"c\": 2}, \"d\": 3 }";
  auto b = jsonc_find_member(text, 0, "b");
  // The offsets count from the start of the text, and both neighbouring commas are reported
  // because a removal has to take one of them along. The last member, d, has no comma after it.
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->key_start, text.find("\"b\""));
  EXPECT_EQ(text.substr((*b)->value_start, (*b)->value_end - (*b)->value_start), "{\"c\": 2}");
  EXPECT_EQ((*b)->comma_after, text.find(", \"d\""));
  EXPECT_EQ((*b)->earlier_comma, text.find(", \"b\""));
  auto d = jsonc_find_member(text, 0, "d");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_FALSE((*d)->comma_after);
  // The key c exists one level down, inside b; the scan stays among the members of the object it
  // was given.
  auto missing = jsonc_find_member(text, 0, "c");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  const json value = {{"a", {{"b", 1}}}, {"l", {1}}};
  EXPECT_EQ(*json_lookup_path(value, {"a", "b"}), 1);
  EXPECT_EQ(json_lookup_path(value, {"a", "x"}), nullptr);
  // Path keys lead through objects alone, so "0" is not taken as an index into the list.
  EXPECT_EQ(json_lookup_path(value, {"l", "0"}), nullptr);
  EXPECT_EQ(json_lookup_path(value, {}), &value);
}

class JsonGroupEvidence : public testing::TempHome {};

TEST_F(JsonGroupEvidence, RecordsWhatEachGroupFoundAndTheTextItLeaves) {
  const auto path = dir("opencode") / "opencode.jsonc";
  testing::write_file(path, "{\n  // keep me\n  \"model\": \"a\",\n  \"keep\": 1,\n}\n");
  // One patch for each kind: a member replaced, a member whose parents are missing, and a member
  // taken out by an empty value.
  auto result = write_json_group_evidence(path, {{{"model"}, json("tessary/gpt-5")},
                                                 {{"provider", "tessary", "name"}, json("Tessary")},
                                                 {{"keep"}, std::nullopt}});
  ASSERT_TRUE(result.ok()) << result.error();
  const auto &[text, record] = *result;
  EXPECT_EQ(testing::read_file(path), "{\n  // keep me\n  \"model\": \"a\",\n  \"keep\": 1,\n}\n");  // nothing written
  EXPECT_EQ(record["file"], path.string());
  EXPECT_EQ(record["before"], "{\n  // keep me\n  \"model\": \"a\",\n  \"keep\": 1,\n}\n");
  EXPECT_EQ(record["beforeExisted"], true);
  EXPECT_EQ(record["content"], text);
  EXPECT_EQ(record["env"], false);
  // The existed flag is needed because before is null for a member that was absent, which alone
  // would look like a member that held null. A removal is recorded as managed null.
  EXPECT_EQ(record["patches"], json::parse(R"([{"path":["model"],"before":"a","existed":true,"managed":"tessary/gpt-5"},
                            {"path":["provider","tessary","name"],"before":null,"existed":false,"managed":"Tessary"},
                            {"path":["keep"],"before":1,"existed":true,"managed":null}])"));
  auto value = jsonc_to_value(text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, json::parse(R"({"model":"tessary/gpt-5","provider":{"tessary":{"name":"Tessary"}}})"));
  EXPECT_NE(text.find("// keep me"), std::string::npos);
}

TEST_F(JsonGroupEvidence, MissingFileStartsFromAnEmptyObjectAndLinksAreRefused) {
  const auto path = dir("gemini") / "settings.json";
  auto fresh = write_json_group_evidence(path, {{{"model", "name"}, json("m")}});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // A missing file is treated as the text {}, so beforeExisted is what tells it from a file that
  // really held an empty object.
  EXPECT_EQ(fresh->second["before"], "{}");
  EXPECT_EQ(fresh->second["beforeExisted"], false);
  EXPECT_EQ(*jsonc_to_value(fresh->first), json::parse(R"({"model":{"name":"m"}})"));

  testing::write_file(dir("elsewhere") / "real.json", "{}");
  // This also relies on the call above having written nothing, since create_symlink throws when
  // the path exists. The target holds valid JSON, so the refusal comes from the link and not from
  // the content.
  std::filesystem::create_symlink(dir("elsewhere") / "real.json", path);
  EXPECT_FALSE(write_json_group_evidence(path, {{{"model"}, json("m")}}).ok());

  // The patch is for b, yet the duplicate a stops it: a fault anywhere in the file is passed on
  // with the editor's own message.
  testing::write_file(dir("broken") / "settings.json", "{\"a\": 1, \"a\": 2}");
  auto duplicate = write_json_group_evidence(dir("broken") / "settings.json", {{{"b"}, json(1)}});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), kJsoncDuplicateKey);
}

}  // namespace
}  // namespace tessary::clients
