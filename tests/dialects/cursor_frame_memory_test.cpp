// Memory taken by a large, deeply nested Cursor frame. The test binary counts the live
// bytes of every operator new, so a reader that copies the payload at each nesting
// level (64 levels of a 32 MiB frame would be gigabytes) fails here instead of in the
// field.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cursor_wire_fixtures.hpp"
#include "dialects/cursor_turn.hpp"
#include "dialects/dialects_messages.hpp"
#include "support/counted_allocation.hpp"

namespace tessary::dialects {
namespace {

using namespace fixtures;
using nlohmann::json;

constexpr std::size_t kFrameBytes = 33554432;

using test_support::peak_growth;

// The key and length of a length-delimited field whose payload has `length` bytes.
std::string field_head(std::uint64_t number, std::size_t length) {
  std::string head;
  write_varint(head, (number << 3) | 2);
  write_varint(head, length);
  return head;
}

// A data frame of exactly `frame_bytes` holding one MCP call of "write_file" whose
// argument "doc" is `levels` structs deep, {"n":{"n":...}}, around one long string.
// Every message puts its nested payload last, so the frame is its heads, outermost
// first, followed by the string; it is written once rather than copied per level.
std::string nested_call_frame(int levels, std::size_t frame_bytes) {
  auto heads_for = [&](std::size_t text_bytes) {
    std::vector<std::string> heads;  // innermost first
    std::size_t inner = text_bytes;
    auto add = [&](std::string head) {
      inner += head.size();
      heads.push_back(std::move(head));
    };
    add(field_head(3, inner));  // the string Value
    for (int i = 0; i < levels; ++i) {
      add(field_head(1, 1) + "n" + field_head(2, inner));  // struct entry "n"
      add(field_head(1, inner));                           // the struct
      add(field_head(5, inner));                           // the struct Value
    }
    add(field_head(1, 3) + "doc" + field_head(2, inner));
    std::string call;
    put_bytes_field(call, 3, "call_big");
    put_bytes_field(call, 1, "write_file");
    add(call + field_head(2, inner));
    std::string exec;
    put_varint_field(exec, 1, 1);
    put_bytes_field(exec, 15, "mcp");
    add(exec + field_head(11, inner));
    add(field_head(2, inner));  // server message: exec request
    std::string envelope(1, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) envelope.push_back(static_cast<char>((inner >> shift) & 0xFF));
    add(envelope);
    std::string out;
    for (auto head = heads.rbegin(); head != heads.rend(); ++head) out += *head;
    return out;
  };
  // The heads grow a little with the text's length; fit the text to what is left.
  std::size_t text_bytes = frame_bytes - heads_for(frame_bytes).size();
  std::string heads = heads_for(text_bytes);
  text_bytes = frame_bytes - heads.size();
  heads = heads_for(text_bytes);
  std::string frame;
  frame.reserve(heads.size() + text_bytes);
  frame += heads;
  frame.append(text_bytes, 'x');
  return frame;
}

struct TurnRun {
  Result<CursorTurn::Step> step = CursorTurn::Step::more;
  std::size_t growth = 0;
  std::optional<json> answer;
};

TurnRun feed(const std::string &frame) {
  const std::vector<json> tools = {json::parse(R"({"type":"function","function":{"name":"write_file"}})")};
  CursorBlobStore blobs;
  CursorTurn turn(tools, blobs, [](std::string) { return ok_status(); });
  TurnRun run;
  run.growth = peak_growth([&] { run.step = turn.on_body(frame); });
  if (run.step.ok()) {
    auto answer = turn.answer("auto");
    if (answer.ok()) run.answer = std::move(*answer);
  }
  return run;
}

TEST(CursorFrameMemory, ThirtyTwoMegabyteFrameNestedSixtyFourDeepStaysWithinAFewTimesItsSize) {
  // The string sits at depth 64, the deepest a value may be.
  const std::string frame = nested_call_frame(64, kFrameBytes);
  ASSERT_EQ(frame.size(), kFrameBytes);
  TurnRun run = feed(frame);
  ASSERT_TRUE(run.step.ok()) << run.step.error();
  // The frame is kept while it is read, the decoded argument and its JSON text each
  // once more (the text's buffer grows by doubling), and the call's size is measured
  // on its text.
  EXPECT_LT(run.growth, 6 * kFrameBytes) << "peak growth " << run.growth << " bytes";

  ASSERT_TRUE(run.answer.has_value());
  const json &call = (*run.answer)["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["id"], "call_big");
  const std::string &arguments = call["function"]["arguments"].get_ref<const std::string &>();
  EXPECT_GT(arguments.size(), kFrameBytes - 4096);
  EXPECT_TRUE(arguments.starts_with(R"({"doc":{"n":{"n":)"));
}

TEST(CursorFrameMemory, ValueNestedPastTheCapEndsTheTurn) {
  TurnRun run = feed(nested_call_frame(65, 1 << 20));
  ASSERT_FALSE(run.step.ok());
  EXPECT_EQ(run.step.error(), kCursorArgumentsTooDeep);
}

}  // namespace
}  // namespace tessary::dialects
