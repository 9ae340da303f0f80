/*
 * Tests the steps that make a client's input items usable without the service that produced them.
 * A compaction whose content carries the local prefix is decoded to text, encrypted content is
 * stripped while the last dropped compaction is remembered, readable reasoning becomes an
 * assistant message, and earlier instructions are joined to a replacement context. The functions
 * are called directly on JSON values, and the tests share no state.
 */
#include "dialects/continuation_items.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// The `tsyc1:` prefix marks a compaction as one that can be decoded here; the rest is the summary
// in base64.
json checkpoint_item(const std::string &token) {
  return json{{"type", "compaction"}, {"encrypted_content", "tsyc1:" + token}};
}

TEST(LocalCheckpoint, SoundTokenBecomesAUserMessageWithTheTrimmedSummary) {
  // "  done: A\n" in standard base64.
  auto decoded = decode_local_checkpoint(checkpoint_item("ICBkb25lOiBBCg=="));
  // Two layers are checked because they mean different things: an error is a damaged checkpoint,
  // while success with an empty optional is an item that is no checkpoint.
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded.value().has_value());
  EXPECT_EQ(*decoded.value(),
            json({{"role", "user"},
                  {"content", "Continue from this context checkpoint without repeating completed work:\ndone: A"}}));
}

TEST(LocalCheckpoint, BrokenTokensAreRefused) {
  // invalid base64, missing padding, white space only, invalid UTF-8 (0xff).
  for (const std::string token : {"!!!", "ICBkb25lOiBBCg", "ICAK", "/w=="}) {
    // The prefix is present, so a bad token must be an error and not pass as an ordinary item.
    auto decoded = decode_local_checkpoint(checkpoint_item(token));
    ASSERT_FALSE(decoded.ok()) << token;
    EXPECT_EQ(decoded.error(), "本地压缩摘要损坏，原上下文已保留");
  }
}

TEST(LocalCheckpoint, OtherItemsAreNotCheckpoints) {
  // The first item has the right type but no prefix; the string and the null show that values
  // which are not objects are accepted too.
  for (const json &item : {json{{"type", "compaction"}, {"encrypted_content", "opaque"}}, json("text"), json()}) {
    auto decoded = decode_local_checkpoint(item);
    ASSERT_TRUE(decoded.ok());
    EXPECT_FALSE(decoded.value().has_value());
  }
}

TEST(Sanitize, UpstreamCompactionIsDroppedAndRememberedWithItsPosition) {
  const json input = json::parse(R"([
    {"role":"user","content":"a"},
    {"type":"reasoning","summary":[],"encrypted_content":"r1"},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"kept"}],"encrypted_content":"r2"},
    {"type":"compaction","encrypted_content":"c1"},
    {"type":"message","role":"assistant","content":"b"}])");
  auto out = find_local_checkpoint(input);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->all_kept);
  ASSERT_TRUE(out->last_dropped.has_value());
  EXPECT_EQ(out->last_dropped->hash, base::sha256_hex("c1"));
  // The position counts kept items, not input items: "a" and the readable reasoning stand before
  // the compaction, so it is 2 although the compaction has input index 3.
  EXPECT_EQ(out->last_dropped->at, 2u);
  EXPECT_EQ(json(out->items), json::parse(R"([
    {"role":"user","content":"a"},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"kept"}]},
    {"type":"message","role":"assistant","content":"b"}])"));
}

TEST(Sanitize, StringInputIsOneUserMessageAndEverythingIsKept) {
  auto out = find_local_checkpoint(json("hello"));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->all_kept);
  EXPECT_EQ(json(out->items), json::parse(R"([{"role":"user","content":"hello"}])"));
}

TEST(PortableReasoning, ReadableReasoningBecomesAnAssistantMessageAndOpaqueLosesItsCopies) {
  // The empty text adds no part, and the second item vanishes because it has neither text nor
  // encrypted content. The third keeps its encrypted content, so only its readable copy and the
  // metadata go.
  JsonItems items = json::parse(R"([
    {"type":"reasoning","summary":[{"text":"s1"},{"text":""}],"content":[{"text":"c1"}]},
    {"type":"reasoning","summary":[]},
    {"type":"reasoning","summary":[],"content":[{"text":"x"}],"encrypted_content":"e",
     "internal_chat_message_metadata_passthrough":{}},
    {"role":"user","content":"u"}])")
                        .get<JsonItems>();
  auto out = convert_reasoning_items(items);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(json(out.value()), json::parse(R"([
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"s1"},{"type":"output_text","text":"c1"}]},
    {"type":"reasoning","summary":[],"encrypted_content":"e"},
    {"role":"user","content":"u"}])"));
}

TEST(PortableReasoning, EntryWithoutStringTextIsRefused) {
  auto out = convert_reasoning_items(json::parse(R"([{"type":"reasoning","summary":[{"text":5}]}])").get<JsonItems>());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "无法转换原服务的 reasoning 内容，请回到原服务继续");
}

TEST(PortableReasoning, CollectLeavesAnUnchangedStringInputAlone) {
  // Input that needs no conversion stays a string instead of being turned into a list of one
  // message.
  auto same = collect_continuation_items(json{{"input", "hi"}});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value(), json({{"input", "hi"}}));
  auto changed = collect_continuation_items(json::parse(R"({"input":[{"type":"reasoning","summary":[]}]})"));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value(), json::parse(R"({"input":[]})"));
}

TEST(MergeInstructions, EarlierInstructionsReplaceTheReplacementsOwn) {
  const JsonItems earlier = json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"old"},
                                            {"role":"developer","content":"d"}])")
                                .get<JsonItems>();
  const JsonItems replacement =
      json::parse(R"([{"role":"developer","content":"stale"},{"role":"user","content":"new"}])").get<JsonItems>();
  EXPECT_EQ(json(merge_instruction_items(earlier, replacement)),
            json::parse(R"([{"role":"system","content":"s"},{"role":"developer","content":"d"},
                            {"role":"user","content":"new"}])"));
  // An earlier context without system or developer items takes nothing away, so here even the
  // "stale" instruction stays.
  EXPECT_EQ(json(merge_instruction_items({json{{"role", "user"}}}, replacement)), json(replacement));
}

}  // namespace
}  // namespace tessary::dialects
