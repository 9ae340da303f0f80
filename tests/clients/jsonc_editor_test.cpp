/*
 * Checks the functions that read and edit JSON with comments as text. Parsing first blanks what
 * plain JSON does not allow without moving any byte, so offsets hold for both texts; member search
 * and value spans work with such offsets, and jsonc_set_value changes only the bytes concerned.
 * The tests go from the whole document to single spans and end with write_json_group_evidence,
 * which applies several edits and records what each one replaced. Most expectations are exact
 * strings, so spacing and comma placement are part of what is fixed here.
 */
#include "clients/jsonc_editor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

std::string fixture() { return testing::read_file(testing::test_data("client_configs/opencode.jsonc")); }

// A nullopt value removes the member. If the edit is refused, the failure is recorded and the
// unchanged text returned, so the caller can continue.
std::string set(const std::string &text, const JsonKeyPath &path, const std::optional<json> &value) {
  auto result = jsonc_set_value(text, path, value);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error()) << "\n" << text;
  return result.ok() ? *result : text;
}

TEST(JsoncEditor, CommentedOpencodeConfigCleansToJsonOfTheSameLength) {
  const std::string text = fixture();
  auto cleaned = jsonc_parse_document(text);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  ASSERT_EQ(cleaned->size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte may only stay or become a space. An offset found in the cleaned text therefore points
    // at the same place in the original.
    if ((*cleaned)[i] != text[i]) {
      ASSERT_EQ((*cleaned)[i], ' ') << "at " << i;
    }
  }
  // Line breaks inside the block comment stay, so positions keep their lines.
  EXPECT_EQ(std::count(cleaned->begin(), cleaned->end(), '\n'), std::count(text.begin(), text.end(), '\n'));
  auto value = jsonc_to_value(text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["provider"]["local"]["name"], "Local // gateway");
  EXPECT_EQ((*value)["provider"]["local"]["options"]["headers"]["X-Note"], "a \"quoted\" /* not a comment */ value");
  EXPECT_EQ((*value)["provider"]["local"]["models"]["gpt-oss:20b"], json::object());
  EXPECT_EQ((*value)["instructions"], json({"CONTRIBUTING.md", "docs/guidelines.md"}));
}

TEST(JsoncEditor, EditsOfTheFixtureChangeOnlyTheirBytes) {
  const std::string text = fixture();
  const std::string model = set(text, {"model"}, json("local/qwen3-coder"));
  std::string expected = text;
  // 29 is the length of the old value with its quotes. Should the fixture name another model,
  // find() returns npos and replace() throws.
  expected.replace(expected.find("\"anthropic/claude-sonnet-4-5\""), 29, "\"local/qwen3-coder\"");
  EXPECT_EQ(model, expected);

  // Insertion after a trailing comma adds no second comma; comments stay.
  const std::string added = set(text, {"provider", "local", "options", "timeout"}, json(30000));
  // The new member goes directly before the closing brace. The white space that was there stays in
  // front of it, and the indent is two spaces whatever the depth.
  EXPECT_NE(added.find("\"headers\": { \"X-Note\": \"a \\\"quoted\\\" /* not a comment */ value\" },\n      \n"
                       "  \"timeout\": 30000\n},"),
            std::string::npos)
      << added;
  EXPECT_EQ((*jsonc_to_value(added))["provider"]["local"]["options"]["timeout"], 30000);
  EXPECT_NE(added.find("// a \"//\" inside a string is no comment"), std::string::npos);

  // Removing what is absent leaves the text identical, and no missing parent is created on the
  // way.
  EXPECT_EQ(set(text, {"provider", "local", "absent"}, std::nullopt), text);
  EXPECT_EQ(set(text, {"nowhere", "deeper"}, std::nullopt), text);
}

struct Case {
  const char *name;
  std::string before;
  JsonKeyPath path;
  // nullopt asks for removal.
  std::optional<json> value;
  std::string after;
};

TEST(JsoncEditor, SetAndRemoveFollowTheCutAndInsertionRules) {
  // Insertion writes a comma only if none is there: `{"a": 1}` gains one, `{"a": 1,}` does not.
  // After `// x, y` the comma lands on the next line, outside the comment. Removal takes the comma
  // after the member, so `{"a": 1, "b": 2}` without a becomes `{ "b": 2}`; the last member has
  // none after it, so the earlier comma goes instead.
  const std::vector<Case> cases = {
      {"last member replaced, comment and trailing comma kept", "{\n  \"a\": 1, // one\n  \"b\": 2,\n}", {"b"},
       json(30), "{\n  \"a\": 1, // one\n  \"b\": 30,\n}"},
      {"missing chain created one level at a time", "{}", {"security", "auth", "selectedType"}, json("oauth"),
       "{\n  \"security\": {\n  \"auth\": {\n  \"selectedType\": \"oauth\"\n}\n}\n}"},
      {"insertion after a member adds the comma", "{\"a\": 1}", {"b"}, json(true), "{\"a\": 1,\n  \"b\": true\n}"},
      {"insertion after a trailing comma adds none", "{\"a\": 1,}", {"b"}, json(true), "{\"a\": 1,\n  \"b\": true\n}"},
      {"a comma inside a comment is no trailing comma", "{\"a\": 1 // x, y\n}", {"b"}, json(2),
       "{\"a\": 1 // x, y\n,\n  \"b\": 2\n}"},
      {"a lone comma in an empty object", "{,}", {"b"}, json(2), "{\n  \"b\": 2\n,}"},
      {"remove with a comma after", "{\"a\": 1, \"b\": 2}", {"a"}, std::nullopt, "{ \"b\": 2}"},
      {"remove the last of two", "{\"a\": 1, \"b\": 2}", {"b"}, std::nullopt, "{\"a\": 1}"},
      {"remove the only member", "{ \"a\": 1 }", {"a"}, std::nullopt, "{  }"},
      {"remove keeps the comments around", "{\n  // about a\n  \"a\": 1, /* tail */\n  \"b\": 2\n}", {"a"},
       std::nullopt, "{\n  // about a\n   /* tail */\n  \"b\": 2\n}"},
      {"remove an absent key", "{\"a\": {\"b\": 1}} // end", {"a", "c"}, std::nullopt, "{\"a\": {\"b\": 1}} // end"},
      {"keys found through escapes", "{\"\\u0061\": 1}", {"a"}, json(2), "{\"\\u0061\": 2}"},
      {"empty path replaces the document", "// c\n{}", {}, json({{"k", 1}}), "{\"k\":1}"},
  };
  for (const Case &c : cases) EXPECT_EQ(set(c.before, c.path, c.value), c.after) << c.name;
}

// Every document is refused by both parsing and editing with the same message, so an edit checks
// the whole text first. Duplicates count at any depth, inside lists, and when one spelling uses an
// escape.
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
    auto edited = jsonc_set_value(text, {"a"}, json(1));
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error(), message);
  }
  // "//" and "/*" inside strings, and escaped quotes, are no comments.
  EXPECT_TRUE(jsonc_parse_document("{\"a\": \"//\", \"b\": \"/*\", \"c\": \"\\\"//\"}").ok());

  // The path leads through a list, which is refused rather than replaced by an object.
  auto not_object = jsonc_set_value("{\"a\": [1]}", {"a", "b"}, json(1));
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), kJsoncNotObject);
  // The member search is called directly, with 0 as the offset of the opening brace, to reach its
  // own message for the missing colon.
  auto no_colon = jsonc_find_member("{\"a\" 1}", 0, "a");
  ASSERT_FALSE(no_colon.ok());
  EXPECT_EQ(no_colon.error(), kJsoncMissingColon);
}

TEST(JsoncEditor, ValueSpansEndAtTheirOwnLastByte) {
  // The escaped quote and the bracket inside a string are there to end a scan too early if strings
  // were not tracked.
  const std::string text = "{\"s\": \"a\\\"b\", \"n\": -1.5e3, \"l\": [1, {\"x\": \"]\"}], \"t\": true}";
  const struct {
    const char *start;
    const char *value;
  } spans[] = {{"\"a\\\"b\"", "\"a\\\"b\""}, {"-1.5e3", "-1.5e3"}, {"[1,", "[1, {\"x\": \"]\"}]"}, {"true", "true"}};
  for (const auto &span : spans) {
    const std::size_t at = text.find(span.start);
    // The result is the offset just past the value, so the length is the end minus the start.
    auto end = jsonc_scalar_span(text, at);
    ASSERT_TRUE(end.ok()) << span.start;
    EXPECT_EQ(text.substr(at, *end - at), span.value);
  }
  EXPECT_EQ(jsonc_scalar_span(text, text.size()).error(), kJsoncMissingValue);
  EXPECT_EQ(jsonc_scalar_span("{ }", 1).error(), kJsoncMissingValue);
  EXPECT_FALSE(jsonc_scalar_span("12\f", 0).ok());  // a form feed does not end a number
  // A colon ends a number here; whether it may stand at that place is not checked.
  EXPECT_TRUE(jsonc_scalar_span("12:", 0).ok());
  EXPECT_FALSE(jsonc_scalar_span("tru ", 0).ok());
  // Six blanks precede the x, so the result is 6. The form feed is skipped here, although it does
  // not end a number.
  EXPECT_EQ(jsonc_skip_whitespace(" \t\f\r\n x", 0), 6u);
  EXPECT_EQ(jsonc_skip_whitespace("  ", 0), 2u);
}

TEST(JsoncEditor, MemberLocationsCarryTheirCommas) {
  const std::string text = "{ \"a\": 1 , \"b\": {\"c\": 2}, \"d\": 3 }";
  auto b = jsonc_find_member(text, 0, "b");
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->key_start, text.find("\"b\""));
  EXPECT_EQ(text.substr((*b)->value_start, (*b)->value_end - (*b)->value_start), "{\"c\": 2}");
  // The two commas tell a removal what to cut: the one after the member if present, otherwise the
  // earlier one.
  EXPECT_EQ((*b)->comma_after, text.find(", \"d\""));
  EXPECT_EQ((*b)->earlier_comma, text.find(", \"b\""));
  auto d = jsonc_find_member(text, 0, "d");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_FALSE((*d)->comma_after);
  // "c" exists only inside b. The search stays on one level, and absence is an empty result, not
  // an error.
  auto missing = jsonc_find_member(text, 0, "c");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  const json value = {{"a", {{"b", 1}}}, {"l", {1}}};
  EXPECT_EQ(*json_lookup_path(value, {"a", "b"}), 1);
  EXPECT_EQ(json_lookup_path(value, {"a", "x"}), nullptr);
  // A path step names an object member only; "0" does not index into a list.
  EXPECT_EQ(json_lookup_path(value, {"l", "0"}), nullptr);
  EXPECT_EQ(json_lookup_path(value, {}), &value);
}

// Adds nothing to the temporary home; it gives these tests a suite name of their own.
class JsonGroupEvidence : public testing::TempHome {};

TEST_F(JsonGroupEvidence, RecordsWhatEachGroupFoundAndTheTextItLeaves) {
  const auto path = dir("opencode") / "opencode.jsonc";
  testing::write_file(path, "{\n  // keep me\n  \"model\": \"a\",\n  \"keep\": 1,\n}\n");
  // One group each for replacing a member, creating a missing chain and removing a member.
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
  // "existed" is what separates a member that was absent from one that held null, as both have
  // null in "before". A null in "managed" marks the removal.
  EXPECT_EQ(record["patches"],
            json::parse(R"([{"path":["model"],"before":"a","existed":true,"managed":"tessary/gpt-5"},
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
  EXPECT_EQ(fresh->second["before"], "{}");
  // The text "{}" alone could also come from a real file, so this flag records that there was
  // none.
  EXPECT_EQ(fresh->second["beforeExisted"], false);
  EXPECT_EQ(*jsonc_to_value(fresh->first), json::parse(R"({"model":{"name":"m"}})"));

  testing::write_file(dir("elsewhere") / "real.json", "{}");
  // The link can be created at this path only because the first call wrote no file there. Its
  // target is valid JSON, so the refusal is due to the link.
  std::filesystem::create_symlink(dir("elsewhere") / "real.json", path);
  EXPECT_FALSE(write_json_group_evidence(path, {{{"model"}, json("m")}}).ok());

  testing::write_file(dir("broken") / "settings.json", "{\"a\": 1, \"a\": 2}");
  // The edit concerns b, yet the repeated a elsewhere in the file is enough to refuse it.
  auto duplicate = write_json_group_evidence(dir("broken") / "settings.json", {{{"b"}, json(1)}});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), kJsoncDuplicateKey);
}

}  // namespace
}  // namespace tessary::clients
