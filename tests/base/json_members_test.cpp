/*
 * Checks that the lenient JSON readers answer a wrong shape or a missing name with false, nullopt,
 * empty text or null instead of failing.
 */
#include "base/json_members.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::base {
namespace {

using nlohmann::json;

TEST(JsonArrayContains, OnlyArraysWithTheTextMatch) {
  EXPECT_TRUE(json_array_contains(json::array({"a", "responses"}), "responses"));
  EXPECT_FALSE(json_array_contains(json::array({"a", 1}), "responses"));
  EXPECT_FALSE(json_array_contains(json("responses"), "responses"));
  // Only array elements count, so a matching object key is not a match.
  EXPECT_FALSE(json_array_contains(json{{"responses", true}}, "responses"));
}

TEST(JsonMembers, MistypedValuesReadAsAbsent) {
  const json doc = {{"n", 5}, {"neg", -1}, {"f", 2.0}, {"s", "x"}, {"o", {{"inner", "y"}}}};
  EXPECT_EQ(json_unsigned(doc["n"]), 5u);
  EXPECT_EQ(json_unsigned(doc["neg"]), std::nullopt);
  // 2.0 is refused although it is whole: the kind of the number decides, not its value.
  EXPECT_EQ(json_unsigned(doc["f"]), std::nullopt);
  EXPECT_EQ(json_unsigned(json_member(doc, "missing")), std::nullopt);
  EXPECT_EQ(json_text_member(doc, "n"), "");
  EXPECT_EQ(json_text_member(json::array(), "s"), "");
  // Lookups chain without a check between them, and a text such as "s" simply has no members.
  EXPECT_EQ(json_member(json_member(doc, "o"), "inner"), json_path(doc, "/o/inner"));
  EXPECT_EQ(json_member(json_member(doc, "s"), "inner"), nullptr);
  EXPECT_TRUE(json_member_or_null(doc, "missing").is_null());
}

}  // namespace
}  // namespace tessary::base
