/*
 * Checks the helpers that flatten message content to text, turn it into a list of parts, join
 * streamed text and merge or rewrite JSON. The tests share no state, and each compares a helper's
 * result with a literal value. Much of the input is of the wrong kind, which shows that the
 * helpers skip or replace it rather than throw.
 */
#include "dialects/protocol_json.hpp"

#include <gtest/gtest.h>

#include "dialects/schema_types.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

TEST(ContentPlainText, JoinsStringTextsAndSkipsPartsWithoutText) {
  json parts = json::parse(
      R"([{"type":"input_text","text":"a"},{"type":"input_image","image_url":"x"},{"text":"b"},{"text":7}])");
  // The image part and the numeric text add no blank line, and a part counts even without a type.
  EXPECT_EQ(content_plain_text(parts), "a\nb");
  EXPECT_EQ(content_plain_text(json(42)), "");
  EXPECT_EQ(content_plain_text(json("as is")), "as is");
  EXPECT_EQ(content_plain_text(json::parse(R"({"text":"one"})")), "one");
  EXPECT_EQ(content_plain_text(json::array()), "");
}

TEST(CoerceContentParts, EachValueKindBecomesAList) {
  auto from_string = coerce_content_parts(json("hi"));
  ASSERT_EQ(from_string.size(), 1u);
  // A bare string is wrapped as a user message, while arrays and objects keep their elements as
  // they are.
  EXPECT_EQ(from_string[0], json::parse(R"({"content":"hi","role":"user"})"));
  EXPECT_EQ(coerce_content_parts(json::parse("[1,{\"a\":2}]")).size(), 2u);
  EXPECT_EQ(coerce_content_parts(json::parse(R"({"a":2})")), std::vector<json>{json::parse(R"({"a":2})")});
  for (const json &scalar : {json(), json(true), json(3.5)}) EXPECT_TRUE(coerce_content_parts(scalar).empty());
}

TEST(ValueText, StringsStayOthersBecomeCompactJson) {
  EXPECT_EQ(value_text(json::parse(R"({"a":1})")), R"({"a":1})");
  EXPECT_EQ(value_text(json("plain")), "plain");
  EXPECT_EQ(value_text(json()), "null");
}

TEST(MergeTextSegment, RepeatedWholeValuesAreNotDoubled) {
  // A segment equal to the text held so far counts as a resend; appending it would give
  // "call_1call_1".
  EXPECT_EQ(merge_text_segment("call_1", "call_1"), "call_1");
  EXPECT_EQ(merge_text_segment("{\"a\"", ":1}"), "{\"a\":1}");
  EXPECT_EQ(merge_text_segment("", "next"), "next");
}

TEST(MergeJson, MergesObjectsDeeplyAndReplacesScalars) {
  json target = json::parse(R"({"a":{"b":1},"k":"v"})");
  // A null in the patch is stored as a value, unlike in a JSON merge patch, where it would delete
  // the key.
  merge_json(target, json::parse(R"({"a":{"c":2},"n":{"m":null}})"));
  EXPECT_EQ(target, json::parse(R"({"a":{"b":1,"c":2},"k":"v","n":{"m":null}})"));
  merge_json(target, json(5));
  EXPECT_EQ(target, json(5));
  json scalar = 3;
  merge_json(scalar, json::parse(R"({"x":1})"));
  EXPECT_EQ(scalar, json::parse(R"({"x":1})"));
}

TEST(NextTextField, SkipsElementsWithoutStringText) {
  json list = json::parse(R"([{"text":1},{"type":"x"},{"text":"first"},5,{"text":"second"}])");
  ContentParts parts(list);
  const json *it = parts.begin();
  // The call moves the iterator past the element it found, so passing the same one again resumes
  // there and yields "second".
  const std::string *text = next_text_field(it, parts.end());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "first");
  text = next_text_field(it, parts.end());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "second");
  EXPECT_EQ(next_text_field(it, parts.end()), nullptr);
}

TEST(LowercaseSchemaTypes, LowersTypeStringsAtAnyDepthOnly) {
  json schema = json::parse(R"({"type":"OBJECT","properties":{"q":{"type":"STRING","description":"KEEP Case"},
    "list":{"type":"ARRAY","items":[{"type":"INTEGER"}]},"type":{"type":"BOOLEAN"}},
    "nested":{"type":{"TYPE":"NUMBER","type":"X"}}})");
  // Only a string under a "type" key is lowered. An object under such a key is kept whole and not
  // searched, so BOOLEAN and X stay as they were.
  json expected = json::parse(R"({"type":"object","properties":{"q":{"type":"string","description":"KEEP Case"},
    "list":{"type":"array","items":[{"type":"integer"}]},"type":{"type":"BOOLEAN"}},
    "nested":{"type":{"TYPE":"NUMBER","type":"X"}}})");
  EXPECT_EQ(lowercase_schema_types(schema), expected);
}

}  // namespace
}  // namespace tessary::dialects
