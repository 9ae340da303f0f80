#include "base/json_memory.hpp"

#include <malloc.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of the bytes its heap handed out and did not get back.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tessary::base {
namespace {

using nlohmann::json;

// Bytes the heap hands out now (the sanitizer's count in a sanitized build).
std::uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(JsonHeldBytes, FollowsWhatTheHeapGaveForEveryKindOfDocument) {
  const std::string long_text(3000, 'x');
  const std::string cases[] = {
      R"({"a":1})",
      R"({"model":"m","input":[{"role":"user","content":"short"},{"role":"assistant","content":"also"}]})",
      R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17])",
      R"({"text":")" + long_text + R"("})",
      R"({"a_key_longer_than_fifteen_bytes":{"nested":{"deeper":[true,false,null,1.5,"sixteen bytes!!!"]}}})",
      R"(["one","two","three",{"k":"v"},[],{}])",
  };
  for (const std::string &text : cases) {
    const std::uint64_t before = heap_in_use();
    auto *value = new json(json::parse(text));
    const std::uint64_t taken = heap_in_use() - before - sizeof(json);
    const std::uint64_t held = json_held_bytes(*value);
    delete value;
    // Never less than the blocks themselves; at most their sizes rounded as the
    // allocator rounds them.
    EXPECT_GE(held, taken) << text;
    EXPECT_LE(held, taken * 2) << text;
  }
}

TEST(JsonHeldBytes, CountsTheTextOfLongStringsAndKeysButNotOfScalars) {
  EXPECT_EQ(json_held_bytes(json(42)), 0u);
  EXPECT_EQ(json_held_bytes(json(nullptr)), 0u);
  EXPECT_EQ(json_held_bytes(json(true)), 0u);
  const std::uint64_t short_text = json_held_bytes(json("short"));
  const std::uint64_t long_text = json_held_bytes(json(std::string(10000, 'y')));
  EXPECT_GT(short_text, 0u);
  EXPECT_GE(long_text, short_text + 10000);
  const std::uint64_t short_key = json_held_bytes(json{{"k", 1}});
  const std::uint64_t long_key = json_held_bytes(json{{std::string(500, 'k'), 1}});
  EXPECT_GE(long_key, short_key + 500);
  // A parsed document holds several times its text.
  json doc = json::array();
  for (int i = 0; i < 100; ++i) doc.push_back({{"at", i}, {"owner", "o"}});
  EXPECT_GT(json_held_bytes(doc), 4 * wire_json(doc).size());
}

}  // namespace
}  // namespace tessary::base
