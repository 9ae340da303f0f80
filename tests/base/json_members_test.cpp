#include "base/json_members.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/lexical_paths.hpp"

namespace tessary::base {
namespace {

using nlohmann::json;

TEST(JsonArrayContains, OnlyArraysWithTheTextMatch) {
  EXPECT_TRUE(json_array_contains(json::array({"a", "responses"}), "responses"));
  EXPECT_FALSE(json_array_contains(json::array({"a", 1}), "responses"));
  EXPECT_FALSE(json_array_contains(json("responses"), "responses"));
  EXPECT_FALSE(json_array_contains(json{{"responses", true}}, "responses"));
}

TEST(JsonMembers, MistypedValuesReadAsAbsent) {
  const json doc = {{"n", 5}, {"neg", -1}, {"f", 2.0}, {"s", "x"}, {"o", {{"inner", "y"}}}};
  EXPECT_EQ(json_unsigned(doc["n"]), 5u);
  EXPECT_EQ(json_unsigned(doc["neg"]), std::nullopt);
  EXPECT_EQ(json_unsigned(doc["f"]), std::nullopt);
  EXPECT_EQ(json_unsigned(json_member(doc, "missing")), std::nullopt);
  EXPECT_EQ(json_text_member(doc, "n"), "");
  EXPECT_EQ(json_text_member(json::array(), "s"), "");
  EXPECT_EQ(json_member(json_member(doc, "o"), "inner"), json_path(doc, "/o/inner"));
  EXPECT_EQ(json_member(json_member(doc, "s"), "inner"), nullptr);
  EXPECT_TRUE(json_member_or_null(doc, "missing").is_null());
}

TEST(LexicalPaths, ComponentsDecideAndTrailingSeparatorsDoNot) {
  struct Case {
    const char *path;
    const char *root;
    bool at_or_under;
    bool under;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b", true, true},       {"/a/b", "/a/b", true, false},
      {"/a/b/", "/a/b", true, false},       {"/a/b/c", "/a/b/", true, true},
      {"/a/bc", "/a/b", false, false},      {"/a", "/a/b", false, false},
      {"/x/b/c", "/a/b", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(path_is_at_or_under(c.path, c.root), c.at_or_under) << c.path << " " << c.root;
    EXPECT_EQ(path_lies_under(c.path, c.root), c.under) << c.path << " " << c.root;
  }
}

TEST(LexicalPaths, NormalizeResolvesDotsWithoutTheDisk) {
  struct Case {
    const char *text;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {" /a/./b/../c/ ", std::filesystem::path("/a/c")}, {"/../..", std::filesystem::path("/")}, {"//x//y", std::filesystem::path("/x/y")},
      {"/", std::filesystem::path("/")},                  {"a/b", std::nullopt},     {"  ", std::nullopt},
      {"", std::nullopt},                    {"~/x", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(normalize_absolute_path(c.text), c.path) << c.text;
}

TEST(AsciiText, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(lower_ascii("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Encoding", "content-encoding"));
  EXPECT_FALSE(equals_ignoring_ascii_case("gzip", "gzip "));
  EXPECT_EQ(trim_ascii("\t\v x y \r\n"), "x y");
}

}  // namespace
}  // namespace tessary::base
