// Where the walk over a record's bodies says each moved value stood: every pointer in
// "refs" must find a null in the line, and hydrating the line must give the record back.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "trace/files/trace_content.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

// A string whose compact JSON text reaches a content block.
json large_text(char fill) { return std::string(kContentBlockThreshold + 10, fill); }

// Puts every referenced value back at its pointer; fails the test when a pointer does
// not lead to the null the walk left there.
json put_back(json line, const json &refs, const std::vector<ContentBlock> &blocks) {
  for (const auto &[pointer, hash] : refs.items()) {
    const json::json_pointer at(pointer);
    EXPECT_TRUE(line.contains(at)) << pointer;
    if (!line.contains(at)) continue;
    EXPECT_TRUE(line.at(at).is_null()) << pointer;
    bool found = false;
    for (const auto &block : blocks) {
      if (block.hash != hash) continue;
      line.at(at) = base::parse_json(block.text).value();
      found = true;
      break;
    }
    EXPECT_TRUE(found) << pointer;
  }
  return line;
}

TEST(TraceBodyWalkTest, EveryMovedValueIsReferencedWhereItStoodAndNothingElseIs) {
  // Siblings after moved values at every depth, indexes that change their digit count,
  // and names that need escaping, before and after nested moves.
  json items = json::array();
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 0 || i == 10)
      items.push_back({{"text", large_text(static_cast<char>('a' + i))}});
    else
      items.push_back({{"text", "short " + std::to_string(i)}});
  }
  struct Case {
    json body;
    std::size_t moved;
  };
  const Case cases[] = {
      {{{"input", items}, {"z", large_text('z')}}, 6},
      {{{"a/b", {{"c~d", {{"e", large_text('e')}, {"f", "small"}, {"g/h", large_text('g')}}}}},
        {"b", {{"list", items}, {"after", large_text('q')}}},
        {"c", "plain"}},
       8},
      {{{"only", "nothing moves"}, {"list", json::array({1, 2, 3})}}, 0},
      // Items of an array are moved whole, nested arrays and objects included.
      {json::array({large_text('x'), "small", json::array({large_text('y')}), {{"k", large_text('k')}}}), 3},
  };
  const std::string root = "/request/body";
  for (const Case &c : cases) {
    json line = c.body;
    json refs;
    std::vector<ContentBlock> blocks;
    ASSERT_TRUE(externalize_trace_bodies(line, root, false, refs, blocks).ok());
    EXPECT_EQ(refs.is_object() ? refs.size() : 0u, c.moved) << refs.dump();
    json back = put_back(json{{"request", {{"body", line}}}}, refs, blocks);
    EXPECT_EQ(back["request"]["body"], c.body);
    // Each reference names a value of the original body that reaches a block.
    for (const auto &[pointer, hash] : refs.items()) {
      ASSERT_EQ(pointer.rfind(root, 0), 0u) << pointer;
      const json::json_pointer at(pointer.substr(root.size()));
      ASSERT_TRUE(c.body.contains(at)) << pointer;
      EXPECT_GE(base::wire_json(c.body.at(at)).size(), kContentBlockThreshold) << pointer;
    }
  }
}

}  // namespace
}  // namespace tessary::trace
