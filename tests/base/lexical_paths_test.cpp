/*
 * Checks path containment and normalization as pure text work, from tables of cases that each
 * carry their expected answer.
 */
#include "base/lexical_paths.hpp"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

namespace tessary::base {
namespace {

TEST(LexicalPaths, ComponentsDecideAndTrailingSeparatorsDoNot) {
  struct Case {
    const char *path;
    const char *root;
    bool at_or_under;
    bool under;
  };
  // A path equal to its root is at it but not under it. "/a/bc" begins with the characters of
  // "/a/b", yet its second component differs, so both answers are false.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true, true},   {"/a/b", "/a/b", true, false},   {"/a/b/", "/a/b", true, false},
      {"/a/b/c", "/a/b/", true, true},  {"/a/bc", "/a/b", false, false}, {"/a", "/a/b", false, false},
      {"/x/b/c", "/a/b", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(path_is_at_or_under(c.path, c.root), c.at_or_under) << c.path << " " << c.root;
    EXPECT_EQ(path_lies_under(c.path, c.root), c.under) << c.path << " " << c.root;
  }
}

// In the first case the outer blanks go, "." is dropped, "b/.." cancels out and the last slash
// goes, leaving "/a/c". A ".." at the root stays there, and text not starting with "/" after
// trimming gives nullopt, "~" included.
TEST(LexicalPaths, NormalizeResolvesDotsWithoutTheDisk) {
  struct Case {
    const char *text;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {" /a/./b/../c/ ", std::filesystem::path("/a/c")},
      {"/../..", std::filesystem::path("/")},
      {"//x//y", std::filesystem::path("/x/y")},
      {"/", std::filesystem::path("/")},
      {"a/b", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
      {"~/x", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(normalize_absolute_path(c.text), c.path) << c.text;
}

}  // namespace
}  // namespace tessary::base
