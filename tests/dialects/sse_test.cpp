/*
 * Covers both directions of server-sent events: writing frames with sse_frame and responses_event,
 * and reading them back with read_sse_events or piece by piece with SseEventReader. Reading a
 * whole body serves as the reference for reading it in pieces, where feed returns the events of
 * blocks completed so far and finish gives what is left. Blocks without data and the end marker
 * are skipped, while data that is not valid JSON fails the read.
 */
#include "dialects/sse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/protocol.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

TEST(SseFrame, WritesEventAndCompactDataLines) {
  // The keys come out sorted whatever their order in the source, and the JSON stays on one line.
  // The blank line at the end is what closes the frame for a reader.
  EXPECT_EQ(sse_frame("ping", json::parse(R"({"b": [1, 2], "a": "x"})")),
            "event: ping\ndata: {\"a\":\"x\",\"b\":[1,2]}\n\n");
}

TEST(ResponsesEvent, SequenceNumbersRunWithoutGapsAndKeysAreSorted) {
  // The caller owns both the counter and the output, so numbering continues over several calls and
  // each frame is appended. The first event gets 0, the second 1, and the counter is left at 2,
  // the next free number.
  std::uint32_t counter = 0;
  std::string out;
  responses_event(counter, out, "response.created", json{{"response", {{"id", "r"}}}});
  responses_event(counter, out, "response.output_text.delta", json{{"delta", "hi"}, {"output_index", 0}});
  EXPECT_EQ(counter, 2u);
  EXPECT_EQ(
      out,
      "event: response.created\n"
      "data: {\"response\":{\"id\":\"r\"},\"sequence_number\":0,\"type\":\"response.created\"}\n\n"
      "event: response.output_text.delta\n"
      "data: {\"delta\":\"hi\",\"output_index\":0,\"sequence_number\":1,\"type\":\"response.output_text.delta\"}\n\n");
}

TEST(LooksLikeSse, RecognisesStreamsAfterMarkAndWhiteSpaceOnly) {
  struct Case {
    std::string body;
    bool sse;
  };
  // A byte order mark and white space may come before the field name, but a vertical tab does not
  // count as white space here. The name must be complete, so "dat" is not enough, and neither is a
  // mark with nothing after it.
  const Case cases[] = {
      {"\xEF\xBB\xBF\n\n  data: {}", true},
      {"event: message\n", true},
      {"\t\r\f data:", true},
      {"\vdata: {}", false},
      {"{\"data\":1}", false},
      {"", false},
      {"\xEF\xBB\xBF", false},
      {"dat", false},
  };
  for (const Case &c : cases) EXPECT_EQ(looks_like_sse(c.body), c.sse) << c.body;
}

TEST(ResponseCompletedEvent, OnlyTheExactTypeCounts) {
  EXPECT_TRUE(is_response_completed_event("response.completed"));
  // One trailing space is enough to make it a different type.
  EXPECT_FALSE(is_response_completed_event("response.completed "));
  EXPECT_FALSE(is_response_completed_event("response.incomplete"));
}

TEST(ReadSseEvents, SkipsEmptyAndDoneBlocksAndReadsTypeFromJson) {
  // Four blocks, two events. The first has no data line and the last is the end marker. In the
  // second, the type comes from the JSON and not from the event line. In the third, the comment
  // and id are passed over and the two data lines are joined into one JSON text.
  std::string body =
      "event: only-an-event-line\n\n"
      "event: message_start\r\ndata: {\"type\":\"a\"}\r\n\r\n"
      ": comment\nid: 3\ndata: {\"type\":\ndata:\"b\"}\n\n"
      "data: [DONE]\n\n";
  auto events = read_sse_events(body);
  ASSERT_TRUE(events.ok()) << events.error();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], json::parse(R"({"type":"a"})"));
  EXPECT_EQ((*events)[1], json::parse(R"({"type":"b"})"));
}

TEST(ReadSseEvents, LastBlockWithoutBlankLineIsRead) {
  // The end of the body closes the last block just as a blank line would.
  auto events = read_sse_events("data: {\"type\":\"x\"}");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->size(), 1u);
}

TEST(ReadSseEvents, BrokenDataFailsTheWholeBody) {
  // The first body begins with a good event, yet the result is an error and not a partial list. In
  // the last, the space after the marker makes it ordinary data, which then fails to parse as
  // JSON.
  const char *bodies[] = {
      "data: {\"type\":\"a\"}\n\ndata: {not json}\n\n",
      "data: {\"a\":1}\ndata: {\"b\":2}\n\n",  // two objects in one block
      "data: [DONE] \n\n",                     // not the end marker
  };
  for (const char *body : bodies) {
    auto events = read_sse_events(body);
    ASSERT_FALSE(events.ok()) << body;
    EXPECT_EQ(events.error(), "上游 SSE JSON 损坏");
  }
}

TEST(ReadSseEvents, ByteOrderMarkHidesTheFirstDataLine) {
  // The literal is split because the "da" of "data" would otherwise be read as more hex digits of
  // the last escape. With the mark in front, the first line is not a data line, so its block is
  // skipped without an error and only "b" remains.
  auto events = read_sse_events(
      "\xEF\xBB\xBF"
      "data: {\"type\":\"a\"}\n\ndata: {\"type\":\"b\"}\n\n");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["type"], "b");
}

// A body cut into reads at every possible place, including between "\r" and "\n" and
// between the two line feeds that end a block, reads exactly like the whole body.
TEST(SseEventReader, FramesSplitAcrossReadsGiveTheSameEvents) {
  std::string body =
      "event: a\r\ndata: {\"type\":\"a\",\"text\":\"x\\ny\"}\r\n\r\n"
      "data: {\"type\":\"b\"}\n\n"
      "data: {\"type\":\"c\",\r\ndata: \"more\":1}\r\n\r\n"
      "data: [DONE]\r\n\r\n";
  auto whole = read_sse_events(body);
  ASSERT_TRUE(whole.ok());
  // Fixes the reference at three events, so the loop below cannot pass by comparing two empty
  // lists.
  ASSERT_EQ(whole->size(), 3u);
  // The first cut visits every offset and the second moves on from it in steps of 7, so a first
  // cut at 3 is paired with 3, 10, 17 and so on. Equal cuts and cuts at either end also feed empty
  // pieces.
  for (std::size_t first = 0; first <= body.size(); ++first) {
    for (std::size_t second = first; second <= body.size(); second += 7) {
      // A new reader for each pair of cuts, as it keeps unfinished text between calls.
      SseEventReader reader;
      std::vector<json> events;
      for (auto piece : {body.substr(0, first), body.substr(first, second - first), body.substr(second)}) {
        auto read = reader.feed(piece);
        ASSERT_TRUE(read.ok());
        events.insert(events.end(), read->begin(), read->end());
      }
      auto tail = reader.finish();
      ASSERT_TRUE(tail.ok());
      events.insert(events.end(), tail->begin(), tail->end());
      ASSERT_EQ(events, *whole) << "cut at " << first << " and " << second;
    }
  }
}

TEST(SseEventReader, CompleteBlocksAreReadBeforeTheBodyEnds) {
  SseEventReader reader;
  // One line feed ends the line but not the block, so no event is due yet.
  auto first = reader.feed("data: {\"type\":\"a\"}\n");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->empty());
  // The leading line feed completes the first block, which is returned at once. The rest is the
  // start of a second block and waits in the reader.
  auto second = reader.feed("\ndata: {\"type\":");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  // Joined with the waiting text, this gives {"type":oops}, which is not JSON. The failure lasts:
  // the next feed is refused although its own block is well formed.
  auto broken = reader.feed("oops}\n\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(reader.feed("data: {}\n\n").ok());
}

TEST(SseEventReader, LoneCarriageReturnIsKeptInsideData) {
  auto events = read_sse_events("data: {\"t\":\"a\rb\"}\n\n");
  // A raw carriage return inside a JSON string is not valid JSON; what matters is
  // that it is not turned into a line break that would split the block.
  EXPECT_FALSE(events.ok());
  // Here the carriage return ends the body, after the closing brace, where it does no harm to the
  // JSON, and the event is still read.
  auto trailing = read_sse_events("data: {\"type\":\"a\"}\r");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->size(), 1u);
}

}  // namespace
}  // namespace tessary::dialects
