/*
 * Drives captures of an upstream answer, with and without a client-side capture beside them, and
 * checks the records the store's writer leaves behind. A TraceCapture takes the record built at
 * the answer head, is fed the upstream's bytes, and hands its record over when it is finished or
 * destroyed. When a shared ResponseCapture is given, the record waits until the client side ends
 * too. Tests therefore close the capture first, then the client side, then flush the writer, and
 * only then read the session's log or the usage summaries. Later groups check price lookup,
 * usage-only records against full ones, and how many bytes a queued record is counted for.
 */
#include "trace/writer/trace_record_capture.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "catalog/retired_models.hpp"
#include "dialects/normalised_usage.hpp"
#include "platform/event_log.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/index/usage_summaries.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/response_recording.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/storage_writer.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;

// The record as it stands when the answer starts: request known, status 200, response still an
// empty object. Both start times name the same instant. The conversation key is the one the
// captures are opened with and the one lines() looks up, so a test that changes it would find no
// log.
json request_side(const std::string &id) {
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"source", "codex"},
          {"clientConversationKey", "conv-1"},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", "hello"}}}}},
          {"upstream", {{"statusCode", 200}}},
          {"response", json::object()}};
}

// Two whole events, each closed by a blank line. Only the second carries usage, 5 + 2 = 7 tokens,
// and only it ends the answer. The first takes 105 bytes, so the 120-byte prefix used below holds
// that event and then just "event: response" of the next one.
const std::string kStream =
    "event: response.created\ndata: "
    "{\"type\":\"response.created\",\"response\":{\"id\":\"r1\",\"status\":\"in_progress\"}}\n\n"
    "event: response.completed\ndata: "
    "{\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"object\":\"response\","
    "\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}}"
    "\n\n";

// Adds reading back to the store fixture: tests write through captures and judge the result by
// what reached the session's log file.
class TraceCaptureTest : public testing::TraceStoreTest {
 protected:
  // Flushes first, because finishing a capture only queues its record. Each line is parsed and
  // then hydrated relative to the log's path, so that content kept apart from the line is filled
  // in again. A line that fails to hydrate fails the test but still adds a null, which keeps the
  // positions and the count in step with the file.
  std::vector<json> lines() {
    flush_records();
    std::vector<json> out;
    fs::path log = root() / (session_id_for_key("conv-1") + ".jsonl");
    std::string text = read_file(log);
    for (std::size_t start = 0; start < text.size();) {
      // The next line starts one past this newline, so the loop relies on the last record ending
      // in a newline as well.
      std::size_t end = text.find('\n', start);
      auto hydrated = hydrate_trace_record(log, json::parse(text.substr(start, end - start)));
      EXPECT_TRUE(hydrated.ok()) << hydrated.error();
      out.push_back(hydrated.ok() ? *hydrated : json());
      start = end + 1;
    }
    return out;
  }
};

TEST_F(TraceCaptureTest, ChunkPastThirtyTwoMebibytesIsDroppedWholeAndMarked) {
  // No store is given, since only the bytes held in the capture are looked at.
  TraceCapture capture("responses", "conv-1", request_side("trace-1"), nullptr);
  // Leaves room for exactly one more byte.
  std::string big(kCaptureLimit - 1, 'x');
  capture_append(capture, big);
  // Two bytes do not fit in a room of one. The chunk is refused whole instead of being split, so
  // the size stays at the limit less one.
  capture_append(capture, "ab");
  EXPECT_TRUE(capture.truncated());
  EXPECT_EQ(capture.upstream_body().size(), kCaptureLimit - 1);
  // The mark does not close the capture: a later chunk that fits is still taken, and the limit
  // itself is a size that may be reached.
  capture_append(capture, "a");
  EXPECT_EQ(capture.upstream_body().size(), kCaptureLimit);
}

// The plain path from start to end: bytes in two chunks, a normal finish, one record. The inner
// scope destroys the capture before the log is read.
TEST_F(TraceCaptureTest, FinishedStreamIsRecordedWithEventsUsageAndAnswer) {
  {
    TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_,
                         acquire_session_lease(handle_, "conv-1"));
    // Byte 40 falls inside the JSON of the first event's data line, so the events can only be
    // right if they are read across the chunk boundary.
    capture_append(capture, kStream.substr(0, 40));
    capture_append(capture, kStream.substr(40));
    capture_append(capture, "data: {\"tail\":true}\n");  // no blank line after: not an event
    finish_capture(capture, std::nullopt);
  }
  auto records = lines();
  // Looked at only after lines() has flushed, since the lease handed to the capture lasts until
  // its record is written.
  EXPECT_TRUE(store().session_leases.empty()) << "the lease ends once the record is written";
  ASSERT_EQ(records.size(), 1u);
  json r = records[0];
  EXPECT_FALSE(r.contains("error")) << r["error"];
  EXPECT_EQ(r["upstream"]["body"]["status"], "completed");
  EXPECT_EQ(r["response"]["body"]["id"], "r1");
  EXPECT_EQ(r["usage"]["totalTokens"], 7);
  EXPECT_EQ(r["usageEvidence"]["upstream"]["protocol"], "responses");
  // The trailing data line counts as no event, yet it is kept in the raw body checked at the end.
  ASSERT_EQ(r["sse"]["events"].size(), 2u);
  EXPECT_EQ(r["sse"]["events"][0]["event"], "response.created");
  EXPECT_EQ(r["sse"]["events"][1]["json"]["type"], "response.completed");
  EXPECT_TRUE(r["sse"]["events"][1]["timestampMs"].is_number());
  EXPECT_EQ(r["sse"]["timingBasis"], "relative-upstream-chunk-receipt");
  EXPECT_EQ(r["upstream"]["rawBody"], kStream + "data: {\"tail\":true}\n");
}

// Three ways an exchange can fall short, each with its own error text, so that a reader of the log
// can tell a lost connection from an answer that was itself incomplete.
TEST_F(TraceCaptureTest, InterruptedAndUnfinishedExchangesSayWhy) {
  {
    TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_);
    // No finish_capture: the capture is destroyed in the middle of the stream, which is what a
    // disconnect looks like.
    capture_append(capture, kStream.substr(0, 120));
  }
  {
    TraceCapture capture("responses", "conv-1", request_side("trace-2"), handle_);
    // Also never finished, but the body is a whole JSON answer that says it is incomplete. The
    // error then speaks of the answer's state and not of a broken connection.
    capture_append(capture, "{\"status\":\"incomplete\",\"object\":\"response\"}");
  }
  {
    TraceCapture capture("responses", "conv-1", request_side("trace-3"), handle_);
    capture_append(capture, kStream.substr(0, 120));
    // Finished normally although the closing event never came. A 200 status and a clean end of the
    // transport are not enough for the exchange to count as a success.
    finish_capture(capture, std::nullopt);
  }
  auto records = lines();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["error"], "客户端断开或上游流中断，记录为未完成");
  EXPECT_EQ(records[1]["error"], "上游响应未完成");
  EXPECT_EQ(records[2]["error"], "上游正文或协议流未完整结束，未将 HTTP 成功视为模型请求成功");
}

// Uses the capture through the UpstreamRecorder interface, as a relay does that converts the
// answer for its client.
TEST_F(TraceCaptureTest, RelayRecorderKeepsWhatTheClientReadAsTheResponse) {
  {
    std::unique_ptr<dialects::UpstreamRecorder> recorder =
        std::make_unique<TraceCapture>("responses", "conv-1", request_side("trace-1"), handle_);
    recorder->append(kStream);
    // The relay leaves the text its client read in the record under this member. Finishing moves
    // it to response.rawBody and takes the member away, while upstream.rawBody keeps the bytes as
    // they came.
    recorder->record()["clientRawBody"] = "event: converted\n\n";
    recorder->finish(std::nullopt);
  }
  {
    // A relay that goes away before the answer ended.
    std::unique_ptr<dialects::UpstreamRecorder> recorder =
        std::make_unique<TraceCapture>("responses", "conv-1", request_side("trace-2"), handle_);
    // Destroying the recorder through the base pointer must still write the record, with the same
    // error as for a capture cut off directly.
    recorder->append(kStream.substr(0, 120));
  }
  auto records = lines();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].contains("error")) << records[0]["error"];
  EXPECT_EQ(records[0]["response"]["rawBody"], "event: converted\n\n");
  EXPECT_EQ(records[0]["upstream"]["rawBody"], kStream);
  EXPECT_FALSE(records[0].contains("clientRawBody"));
  EXPECT_EQ(records[1]["error"], "客户端断开或上游流中断，记录为未完成");
}

// The client speaks another protocol than the upstream. The upstream's own answer is then kept as
// intermediateResponse, and response holds that answer converted to the client's protocol.
TEST_F(TraceCaptureTest, ChatClientOfAResponsesUpstreamGetsTheIntermediateAnswer) {
  json record = request_side("trace-1");
  record["contextChanges"] = {{"clientProtocol", "chat-completions"}};
  {
    TraceCapture capture("responses", "conv-1", record, handle_);
    capture_append(capture, kStream);
    finish_capture(capture, std::nullopt);
  }
  json r = lines()[0];
  EXPECT_EQ(r["intermediateResponse"]["protocol"], "responses");
  EXPECT_EQ(r["intermediateResponse"]["body"]["id"], "r1");
  EXPECT_EQ(r["intermediateResponse"]["rawBody"], kStream);
  EXPECT_EQ(r["response"]["body"]["object"], "chat.completion");
  // No client side was captured, so the body shown was put together from the upstream's answer.
  // The raw text is null because nobody saw the bytes the client read.
  EXPECT_EQ(r["response"]["bodyFormat"], "assembled");
  EXPECT_EQ(r["response"]["protocol"], "chat-completions");
  EXPECT_TRUE(r["response"]["rawBody"].is_null());
}

// A deprecation message in a finished 400 answer adds one entry to the retired models. The
// connection id and the catalog identity are added to the record here because request_side carries
// neither.
TEST_F(TraceCaptureTest, RetirementErrorOfAFinishedExchangeIsRecordedForTheConnection) {
  json record = request_side("trace-1");
  record["upstream"]["statusCode"] = 400;
  record["provider"] = {{"id", "conn"}};
  record["catalogIdentity"] = "ident";
  {
    TraceCapture capture("responses", "conv-1", record, handle_);
    capture_append(capture, R"({"error":{"message":"The model gpt-test has been deprecated"}})");
    finish_capture(capture, std::nullopt);
  }
  flush_records();
  auto retired = catalog::read_retired_models(home());
  ASSERT_TRUE(retired.ok()) << retired.error();
  EXPECT_EQ((*retired)["entries"].size(), 1u) << retired->dump();

  // An interrupted exchange tells nothing about the model.
  fs::remove(catalog::retired_models_path(home()));
  {
    // The same answer without the finish. The file was removed just before, so its absence
    // afterwards shows that this exchange wrote nothing.
    TraceCapture capture("responses", "conv-1", record, handle_);
    capture_append(capture, R"({"error":{"message":"The model gpt-test has been deprecated"}})");
  }
  flush_records();
  EXPECT_FALSE(fs::exists(catalog::retired_models_path(home())));
}

// A request whose body says generate: false asks for no answer. Even though its capture is
// destroyed unfinished, it must leave neither a record nor an interruption error, so the log file
// is never created.
TEST_F(TraceCaptureTest, WarmUpRequestLeavesNoRecord) {
  json record = request_side("trace-1");
  record["request"]["body"]["generate"] = false;
  { TraceCapture capture("responses", "conv-1", record, handle_); }
  flush_records();
  EXPECT_FALSE(fs::exists(root() / (session_id_for_key("conv-1") + ".jsonl")));
}

// Two upstream attempts serve one client response, so both captures share one ResponseCapture.
// Which attempt the client was answered from is settled only when that shared part closes, and
// neither record is written before then.
TEST_F(TraceCaptureTest, RetriedRequestWritesBothAttemptsOnceTheClientResponseCloses) {
  auto part = std::make_shared<ResponseCapture>();
  {
    TraceCapture first("responses", "conv-1", request_side("trace-1"), handle_, std::nullopt, part);
    // The first attempt ends without a finish, as one does that is given up for a retry.
    capture_append(first, "{\"error\":{\"message\":\"busy\"}}");
  }
  {
    TraceCapture second("responses", "conv-1", request_side("trace-2"), handle_, std::nullopt, part);
    capture_append(second, kStream);
    finish_capture(second, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(root() / (session_id_for_key("conv-1") + ".jsonl"))) << "waits for the client side";
  {
    // The client's side of the exchange is filled in by hand. The fields are set under the part's
    // mutex, and the lock is let go before the part is dropped.
    std::lock_guard lock(part->mutex);
    part->status = 200;
    part->headers = {{"content-type", "text/event-stream"}};
    part->body = kStream;
    part->body_ended = true;
    part->protocol_ended = true;
  }
  // Ends the client side, which releases both waiting records in the order their attempts were
  // made.
  drop_response_capture(*part);
  auto records = lines();
  ASSERT_EQ(records.size(), 2u);
  // The client saw nothing of the first attempt: its client-side text is empty and its status
  // null, and what is known of the attempt itself stands in attemptResponse.
  EXPECT_EQ(records[0]["response"]["forwardedToClient"], false);
  EXPECT_EQ(records[0]["response"]["rawBody"], "");
  EXPECT_TRUE(records[0]["response"]["statusCode"].is_null());
  EXPECT_TRUE(records[0].contains("attemptResponse"));
  EXPECT_EQ(records[1]["response"]["forwardedToClient"], true);
  // "wire" says the body is what went to the client, in contrast to the "assembled" body of an
  // exchange without a client side.
  EXPECT_EQ(records[1]["response"]["bodyFormat"], "wire");
  EXPECT_EQ(records[1]["response"]["rawBody"], kStream);
  EXPECT_EQ(records[1]["response"]["statusCode"], 200);
  EXPECT_FALSE(records[1].contains("error"));
}

// The upstream finished properly, but neither body_ended nor protocol_ended is set on the client
// side. The record must then carry an error even though the model's answer was whole, and it keeps
// the prefix that was read.
TEST_F(TraceCaptureTest, ClientResponseWithoutAnEndIsMarked) {
  auto part = std::make_shared<ResponseCapture>();
  {
    TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_, std::nullopt, part);
    capture_append(capture, kStream);
    finish_capture(capture, std::nullopt);
  }
  {
    std::lock_guard lock(part->mutex);
    part->status = 200;
    part->body = "data: partial";
  }
  drop_response_capture(*part);
  EXPECT_EQ(lines()[0]["error"], "客户端响应未读取到结束；已保留 Gateway 输出的前缀");
}

// What the client got stands in the record's "response" beside the upstream's answer:
// its text always, its body when it is JSON; otherwise the upstream's answer is shown,
// unless the exchange failed.
TEST_F(TraceCaptureTest, ClientSideReplacesTheUpstreamAnswerOnlyWhereItHasOne) {
  const std::string answer =
      "{\"id\":\"r1\",\"object\":\"response\",\"status\":\"completed\",\"output\":[],"
      "\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}";
  // One exchange given by its two sides, followed by what the record must show. With finished
  // false the upstream capture is destroyed without a finish. The raw bodies are the expected
  // texts after bytes that are not UTF-8 have been replaced.
  struct Case {
    const char *name;
    std::string upstream;
    bool finished;
    std::string client;
    // The response's expected body; null: none.
    json body;
    std::string raw_body;
    std::string upstream_raw_body;
    bool error = false;
  };
  // In the third case "caf\xC3" ends in the first byte of a two-byte character, so the record
  // shows U+FFFD there (EF BF BD) and falls back to the upstream's body. In the last case the
  // damage is on the upstream side: the client's body is shown, but the record is still marked as
  // an error.
  const Case cases[] = {
      {"json client of a json answer",
       answer,
       true,
       "{\"id\":\"c1\",\"type\":\"message\"}",
       {{"id", "c1"}, {"type", "message"}},
       "{\"id\":\"c1\",\"type\":\"message\"}",
       answer},
      {"stream client of a stream", kStream, true, kStream, json{{"id", "r1"}}, kStream, kStream},
      {"client text that is not json", answer, true, "caf\xC3", json::parse(answer), "caf\xEF\xBF\xBD", answer},
      {"failed exchange", kStream.substr(0, 120), false, "data: partial", json(), "data: partial",
       kStream.substr(0, 120), true},
      {"upstream bytes that are not text", "{\"a\":\"\xFF\"}", true, answer, json::parse(answer), answer,
       "{\"a\":\"\xEF\xBF\xBD\"}", true},
  };
  // All cases write to the same session's log, so the count must rise by one each time and the
  // newest record is the last.
  std::size_t written = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto part = std::make_shared<ResponseCapture>();
    {
      TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_, std::nullopt, part);
      capture_append(capture, c.upstream);
      if (c.finished) finish_capture(capture, std::nullopt);
    }
    {
      std::lock_guard lock(part->mutex);
      part->status = 200;
      part->headers = {{"content-type", "application/json"}};
      part->body = c.client;
      part->body_ended = true;
      part->protocol_ended = true;
    }
    drop_response_capture(*part);
    auto records = lines();
    ASSERT_EQ(records.size(), ++written);
    const json record = records.back();
    const json &response = record["response"];
    EXPECT_EQ(response["rawBody"], c.raw_body);
    EXPECT_EQ(response["headers"], json({{"content-type", "application/json"}}));
    EXPECT_EQ(record["upstream"]["rawBody"], c.upstream_raw_body);
    if (c.body.is_null()) {
      EXPECT_FALSE(response.contains("body")) << response;
    } else {
      ASSERT_TRUE(response.contains("body")) << response;
      // A body expected as an id alone stands for an answer assembled from events, whose other
      // members are not pinned down here. Any other expected body must match in full.
      if (c.body.size() == 1 && c.body.contains("id"))
        EXPECT_EQ(response["body"]["id"], c.body["id"]) << response;
      else
        EXPECT_EQ(response["body"], c.body);
    }
    EXPECT_EQ(record.contains("error"), c.error) << record["error"];
    // The upstream's own body stays as it was, whichever body is shown as the response.
    if (c.upstream == answer) {
      EXPECT_EQ(record["upstream"]["body"], json::parse(answer));
    }
  }
}

// Sends the client's body through the recording wrapper, piece by piece, to its end.
void stream_client_pieces(const std::vector<std::string> &pieces, const std::shared_ptr<ResponseCapture> &part) {
  // Each piece becomes one chunk, so a caller decides exactly where the wrapper sees the text
  // divided.
  std::vector<net::BodyChunk> chunks;
  for (const std::string &piece : pieces) chunks.emplace_back(piece);
  boost::asio::io_context io;
  auto body = record_response_stream(std::make_unique<net::MemoryBody>(std::move(chunks)), std::nullopt, part);
  // The lambda holds body by reference. That holds good because io.run() returns only when the
  // coroutine is done, before this function's locals go away.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The pieces themselves are thrown away: what counts is what the wrapper notes in part
        // while they pass through.
        while (auto piece = co_await body->next()) {
          if (!piece->ok()) break;
        }
      },
      boost::asio::detached);
  io.run();
  // Callers make no drop_response_capture call of their own: the client side ends through the
  // wrapper, and the record can be written from then on.
  body.reset();
}

// The wrapper parses a JSON body to tell whether it ended; the record shows that parse
// only while it is the parse of the whole body.
TEST_F(TraceCaptureTest, ClientBodyParsedWhileItCameInIsShownOnlyWhenNothingFollowed) {
  // Both texts are whole JSON objects, but only this one says the answer is completed. The other
  // lets a parse succeed before the body is over.
  const std::string finished = R"({"id":"c1","object":"response","status":"completed","output":[]})";
  const std::string started = R"({"id":"c2","object":"response","status":"in_progress"})";
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    // The response's body: the client's, else (its body not being JSON) the upstream's.
    json body;
  };
  const json upstream_answer = {{"id", "r1"}};
  // In the last two cases the first piece parses on its own and what follows spoils the whole: two
  // objects in a row, or an "x" after the blank. The early parse must then be dropped and the
  // upstream's r1 shown. A newline after the answer leaves the text valid JSON, so the parse still
  // stands.
  const Case cases[] = {
      {"whole answer in one piece", {finished}, json::parse(finished)},
      {"answer in two pieces", {finished.substr(0, 20), finished.substr(20)}, json::parse(finished)},
      {"white space after the answer", {finished, "\n"}, json::parse(finished)},
      {"a second object after a whole one", {started, finished}, upstream_answer},
      {"an answer that became whole only at its last piece", {started + " ", "x"}, upstream_answer},
  };
  std::size_t written = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto part = std::make_shared<ResponseCapture>();
    // Set without the mutex, as nothing else shares the part yet.
    part->status = 200;
    {
      TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_, std::nullopt, part);
      capture_append(capture, kStream);
      finish_capture(capture, std::nullopt);
    }
    stream_client_pieces(c.pieces, part);
    auto records = lines();
    ASSERT_EQ(records.size(), ++written);
    const json &response = records.back()["response"];
    // The raw text is the pieces joined, even when no JSON body could be taken from them.
    std::string whole;
    for (const std::string &piece : c.pieces) whole += piece;
    EXPECT_EQ(response["rawBody"], whole);
    ASSERT_TRUE(response.contains("body")) << response;
    if (c.body == upstream_answer)
      EXPECT_EQ(response["body"]["id"], "r1") << response;
    else
      EXPECT_EQ(response["body"], c.body);
  }
}

// What the recording stream shows the tool-wait tracker of a whole body: its size, the
// answer the tracker reads (handed to it, or else the body parsed as the tracker would)
// and whether it was cut.
class ShownBodies final : public ToolWaitTracker {
 public:
  // Keeps a reference: the vector must outlive the tracker, which the ResponseCapture owns.
  // Callers declare the vector first for that reason.
  explicit ShownBodies(std::vector<json> &shown) : shown_(shown) {}
  void observe_stream_event(const json &, std::string_view) override {}
  // Notes what was shown instead of acting on it. A handed answer is taken as it is; with a null
  // pointer the text is parsed, and text that is not JSON is noted as null. The two ways therefore
  // leave entries that can be compared directly.
  void observe_response_body(std::string_view body, const json *answer, bool truncated) override {
    // A cut body is never read.
    json read = truncated ? json() : answer != nullptr ? *answer : base::try_parse_json(body).value_or(json());
    shown_.push_back({{"size", body.size()}, {"answer", std::move(read)}, {"truncated", truncated}});
  }
  void register_tool_wait() override {}

 private:
  std::vector<json> &shown_;
};

// Renames the closing event both on its event line and in the type inside its data; the response's
// status stays "completed". The new type must not contain the text searched for, or the loop would
// find it again without end.
std::string with_event(std::string stream, const std::string &type) {
  for (std::size_t at; (at = stream.find("response.completed")) != std::string::npos;)
    stream.replace(at, std::string("response.completed").size(), type);
  return stream;
}

// Pieces of size bytes, the last one shorter: 100 bytes cut by 40 give 40, 40 and 20. SIZE_MAX
// gives one piece, since the first step already goes past the end. Empty text gives none. The size
// must not be zero, as the loop would then stand still.
std::vector<std::string> cut(const std::string &text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// A collected answer the gateway built and handed over is recorded exactly as its text
// parsed would be: the record's "response", the protocol end, the body's end, the cut
// and what the tool-wait tracker reads, whatever shape the answer has and however its
// text comes.
TEST_F(TraceCaptureTest, HandedAnswerIsRecordedAsItsTextParsed) {
  const json call = {{"type", "function_call"}, {"call_id", "c1"}, {"name", "ls"}, {"arguments", "{}"}};
  // Mixes the kinds of value that might differ between a built answer and its parsed text: a
  // 64-bit integer, a fraction, a negative number and characters of two and three bytes.
  const json completed = {{"id", "c1"},
                          {"object", "response"},
                          {"status", "completed"},
                          {"created_at", std::int64_t{1767225600}},
                          {"temperature", 0.7},
                          {"output", json::array({call, {{"type", "message"}, {"text", "caf\xC3\xA9 \xE2\x82\xAC"}}})},
                          {"usage", {{"input_tokens", 5}, {"output_tokens", -1}}}};
  // The call's arguments stop in the middle of their JSON, so the answer does not count as ended
  // although its status says completed.
  json unfinished_call = completed;
  unfinished_call["output"] = json::array({{{"type", "function_call"}, {"call_id", "c2"}, {"arguments", "{\"a\":"}}});
  const json messages = {{"id", "msg_1"},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"content", json::array({{{"type", "text"}, {"text", "fine"}}})},
                         {"stop_reason", "end_turn"}};
  // Has no status, like the messages answer above, but its object kind is enough for it to count
  // as ended.
  const json compaction = {{"id", "cmp_1"}, {"object", "response.compaction"}, {"output", json::array()}};
  // The text member alone fills the capture limit, so with the JSON around it the body is certain
  // to go past it.
  json oversized = completed;
  oversized["output"] = json::array({{{"type", "message"}, {"text", std::string(kCaptureLimit, 'x')}}});
  // The first members say how the body is sent: cut into pieces of that size, with or without a
  // declared length, and how many times the client asks for a piece. The last three are the state
  // expected of the client side afterwards.
  struct Case {
    const char *name;
    // The answer as built (its text is the client's body), or the body as it is.
    json answer;
    std::string stream;
    std::size_t piece = SIZE_MAX;
    bool declared_length = false;
    std::size_t client_reads = SIZE_MAX;
    bool protocol_ended, body_ended, truncated;
  };
  // body_ended and protocol_ended are separate questions. The failed stream is read to its last
  // byte without counting as a good end, while the incomplete one does count. Only the client that
  // leaves after 30 bytes has neither.
  const Case cases[] = {
      {"whole answer in one piece", completed, "", SIZE_MAX, false, SIZE_MAX, true, true, false},
      {"answer in many pieces", completed, "", 7, false, SIZE_MAX, true, true, false},
      {"answer in pieces of a declared length", completed, "", 40, true, SIZE_MAX, true, true, false},
      {"answer with an unfinished call", unfinished_call, "", 16, false, SIZE_MAX, false, true, false},
      {"answer without a status", messages, "", SIZE_MAX, true, SIZE_MAX, false, true, false},
      {"compaction answer", compaction, "", SIZE_MAX, false, SIZE_MAX, true, true, false},
      {"client that leaves after the first piece", completed, "", 30, false, 1, false, false, false},
      {"answer past the capture limit", oversized, "", 1 << 22, false, SIZE_MAX, false, true, true},
      {"completed event stream", nullptr, kStream, 11, false, SIZE_MAX, true, true, false},
      {"incomplete event stream", nullptr, with_event(kStream, "response.incomplete"), 11, false, SIZE_MAX, true, true,
       false},
      {"failed event stream", nullptr, with_event(kStream, "response.failed"), 11, false, SIZE_MAX, false, true, false},
  };
  // All that can be observed of one run, so that the handed run and the parsed run can be compared
  // member by member.
  struct Recorded {
    json response, error, shown;
    bool protocol_ended = false, body_ended = false, truncated = false;
  };
  // Runs one exchange with the same text and the same pieces either way. The handed flag alone
  // decides whether the gateway's built answer is announced first, so a difference in the outcome
  // can come only from that.
  const auto record = [&](const Case &c, const std::string &text, bool handed) {
    // Declared before part, so that it is still there when the tracker inside part is destroyed.
    std::vector<json> shown;
    auto part = std::make_shared<ResponseCapture>();
    part->status = 200;
    part->tool_wait = std::make_unique<ShownBodies>(shown);
    // A cut body is not written (32 MiB through the store): what its record would take
    // of the client side is read from the capture instead.
    if (!c.truncated) {
      TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_, std::nullopt, part);
      capture_append(capture, kStream);
      finish_capture(capture, std::nullopt);
    }
    // Announced before the first byte is sent, together with the length its text will have, so
    // that the answer can be matched to a body of that length.
    if (handed) expect_client_answer(*part, c.answer, text.size());
    std::vector<net::BodyChunk> chunks;
    for (std::string &piece : cut(text, c.piece)) chunks.emplace_back(std::move(piece));
    boost::asio::io_context io;
    auto body =
        record_response_stream(std::make_unique<net::MemoryBody>(std::move(chunks)),
                               c.declared_length ? std::optional<std::uint64_t>(text.size()) : std::nullopt, part);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // Stops at the end of the body or after client_reads pieces, whichever comes first. With
          // a limit of one the wrapper is destroyed with most of the body unread.
          for (std::size_t read = 0; read < c.client_reads; ++read) {
            auto piece = co_await body->next();
            if (!piece || !piece->ok()) break;
          }
        },
        boost::asio::detached);
    io.run();
    body.reset();
    Recorded out;
    out.shown = shown;
    std::lock_guard lock(part->mutex);
    if (c.truncated) {
      // A parsed body counts only when no answer is still expected and its size is that of the
      // whole text kept. Otherwise the body is taken as null here.
      const bool taken = part->parsed_body && !part->answer_expected && part->parsed_body_size == part->body.size();
      out.response = {{"size", part->body.size()}, {"body", taken ? *part->parsed_body : json()}};
    } else {
      const json line = lines().back();
      out.response = line["response"];
      // A record without an error gives null, so two runs without errors compare equal.
      out.error = line.value("error", json());
    }
    out.protocol_ended = part->protocol_ended;
    out.body_ended = part->body_ended;
    out.truncated = part->truncated;
    return out;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Event streams have no built answer: their text is sent as it is, and they take part in the
    // parsed run only.
    const std::string text = c.answer.is_null() ? c.stream : base::wire_json(c.answer);
    const Recorded parsed = record(c, text, false);
    EXPECT_EQ(parsed.protocol_ended, c.protocol_ended);
    EXPECT_EQ(parsed.body_ended, c.body_ended);
    EXPECT_EQ(parsed.truncated, c.truncated);
    // The tracker is shown a body unless the client left before either end was reached.
    EXPECT_EQ(parsed.shown.empty(), !c.body_ended && !c.protocol_ended);
    if (c.answer.is_null()) continue;
    const Recorded handed = record(c, text, true);
    EXPECT_EQ(handed.protocol_ended, parsed.protocol_ended);
    EXPECT_EQ(handed.body_ended, parsed.body_ended);
    EXPECT_EQ(handed.truncated, parsed.truncated);
    EXPECT_EQ(handed.error, parsed.error);
    EXPECT_EQ(handed.shown, parsed.shown);
    // As text, so that a number kept as another kind would show.
    EXPECT_EQ(base::wire_json(handed.response), base::wire_json(parsed.response));
    // Indexing a missing member and finding a null look alike, so the presence of the body is
    // compared as well.
    EXPECT_EQ(handed.response.contains("body"), parsed.response.contains("body"));
  }
}

// Cuts each side at its limit. The first capture has a client side and waits for it, while the
// second has none and is written at once. That is why trace-0 comes before trace-1 in the log.
TEST_F(TraceCaptureTest, BodiesPastThirtyTwoMebibytesAreRecordedCutAndSaySo) {
  auto part = std::make_shared<ResponseCapture>();
  {
    TraceCapture capture("responses", "conv-1", request_side("trace-1"), handle_, std::nullopt, part);
    capture_append(capture, kStream);
    // A chunk as large as the whole limit cannot fit behind the stream already held, so it is
    // dropped whole. The stream before it stays complete, and its usage can still be read.
    capture_append(capture, std::string(kCaptureLimit, 'x'));
    finish_capture(capture, std::nullopt);
  }
  {
    std::lock_guard lock(part->mutex);
    part->status = 200;
    part->body = kStream;
    // Set by hand, as if the client's body had run over.
    part->truncated = true;
  }
  {
    // The upstream side alone was cut: the record keeps what fitted and says why.
    TraceCapture capture("responses", "conv-1", request_side("trace-0"), handle_);
    capture_append(capture, kStream);
    capture_append(capture, std::string(kCaptureLimit, 'x'));
    finish_capture(capture, std::nullopt);
  }
  drop_response_capture(*part);
  auto records = lines();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "trace-0");
  EXPECT_EQ(records[0]["error"], "记录正文超过 32 MB，已截断；网络转发保持完整");
  EXPECT_EQ(records[0]["usage"]["totalTokens"], 7) << "the part that was kept is still read";
  EXPECT_EQ(records[1]["id"], "trace-1");
  // Both sides of this exchange were cut and the client side never reached its end, yet the one
  // text shown is the one about the client's cut.
  EXPECT_EQ(records[1]["error"], "客户端响应记录超过 32 MB，已截断；网络转发保持完整");
  EXPECT_EQ(records[1]["response"]["bodyTruncated"], true);
  EXPECT_EQ(records[1]["response"]["rawBody"], kStream);
}

// A record that cannot be saved never stops tracing: the user is shown why records are
// being lost (one text, however many fail, logged once), and the next record that can be
// saved is saved and clears it.
TEST_F(TraceCaptureTest, FailedRecordsAreShownOnceAndTracingGoesOnByItself) {
  // The mutex guards the list, as lines may be logged from a thread other than the test's.
  std::vector<std::string> logged;
  std::mutex logged_mutex;
  platform::EventLogSink previous = platform::set_event_log_sink([&](std::string_view line) {
    std::lock_guard lock(logged_mutex);
    logged.emplace_back(line);
  });
  // One complete exchange with both sides well ended, so that the request passed in is the only
  // thing that can make saving fail. It flushes before it returns, which makes the store's failure
  // state ready to be checked.
  auto respond = [&](json request) {
    auto part = std::make_shared<ResponseCapture>();
    {
      TraceCapture capture("responses", "conv-1", std::move(request), handle_, std::nullopt, part);
      capture_append(capture, kStream);
      finish_capture(capture, std::nullopt);
    }
    {
      std::lock_guard lock(part->mutex);
      part->status = 200;
      part->body = kStream;
      part->body_ended = part->protocol_ended = true;
    }
    drop_response_capture(*part);
    flush_records();
  };
  // Five different records fail for one and the same cause.
  for (int i = 0; i < 5; ++i) {
    json refused = request_side("refused-" + std::to_string(i));
    refused["_traceContent"] = true;  // a member the writer keeps for itself
    respond(refused);
  }
  const std::string shown = "Trace 最终响应未能保存：Trace 记录含保留的存储字段；请检查历史目录并手动修复索引";
  // The full text is compared, so a prefix added again for each failure would show.
  EXPECT_EQ(store().record_failure, shown) << "one text per cause, never wrapped again";
  EXPECT_EQ(store().lost_records, 5u);
  // Losing records must not set the error that blocks tracing; the record saved below depends on
  // that.
  EXPECT_FALSE(store().blocking_error) << *store().blocking_error;
  {
    std::lock_guard lock(logged_mutex);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string &line) { return line.starts_with("Trace capture failed: "); }),
              1)
        << "logged once per change";
  }

  respond(request_side("trace-ok"));
  // The test's sink refers to locals of this function. The former one goes back before the ASSERT
  // below can leave early.
  platform::set_event_log_sink(std::move(previous));
  auto records = lines();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "trace-ok");
  EXPECT_FALSE(store().record_failure) << *store().record_failure;
}

// Records lost for want of descriptors show why only while they are wanting: once a
// descriptor can be had again the flood is over, and the error goes before the next
// record is saved. A full disk stays shown until a record is.
TEST_F(TraceCaptureTest, LostDescriptorsStopShowingOnceDescriptorsAreFreeAgain) {
  // Built from the same opening and ending that the store puts around a cause, so that the two
  // texts differ in their cause alone.
  const std::string exhausted = std::string(kRecordNotSaved) + "Too many open files (os error 24)" + kRecordNotSavedEnd;
  const std::string full = std::string(kRecordNotSaved) + "No space left on device" + kRecordNotSavedEnd;
  store().record_failure = exhausted;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none_left = before;
  // Only the soft limit is lowered. The hard limit stays, which lets the process raise it again,
  // and descriptors already open go on working.
  none_left.rlim_cur = 0;  // no new descriptor at all, for a moment
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  // Nothing but the call under test stands between the two limit changes, as anything that opens a
  // file would fail here. The result is kept and compared once the limit is back.
  const std::optional<std::string> while_exhausted = standing_record_failure(store());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(while_exhausted, exhausted);
  EXPECT_EQ(standing_record_failure(store()), std::nullopt);
  store().record_failure = full;
  // Descriptors are plentiful at this point, but that says nothing about disk space, so this cause
  // still stands.
  EXPECT_EQ(standing_record_failure(store()), full);
  // Takes back the failure that was set by hand.
  store().record_failure.reset();
}

// An exact match on gpt-test at 2 for input and 8 for output, per million tokens. The cost test
// below works out its figure from these.
json test_price_rule() {
  return {{"modelId", "gpt-test"},
          {"canonicalModelId", "vendor/gpt-test"},
          {"tokens", {"gpt-test"}},
          {"match", "exact"},
          {"input", 2},
          {"output", 8},
          {"source", "provider"},
          {"currency", "USD"},
          {"unit", "per_million_tokens"}};
}

// A request prices its record on the gateway's I/O thread while the trace writer may
// hold the store's lock across a group's writes and sync: the lookup must not wait for
// that lock (it would stall every connection of the thread).
TEST_F(TraceCaptureTest, PriceLookupDoesNotWaitForTheStoresLock) {
  const json rule = test_price_rule();
  {
    // The table itself is replaced under the store's lock; only looking up must do without it.
    std::lock_guard lock(handle_->mutex);
    store().prices = make_price_table(json::array({rule}));
  }
  // This thread plays the writer that is busy with a group: it holds the lock for as long as the
  // lookup runs on another thread.
  std::unique_lock held(handle_->mutex);
  auto lookup = std::async(std::launch::async, [this] { return price_lookup(*handle_, "gpt-test"); });
  const bool answered = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Let go before the result is asked for. A lookup that did wait for the lock can then end, and
  // the test fails at the check below instead of hanging in get().
  held.unlock();
  EXPECT_TRUE(answered) << "the lookup waited for the store's lock";
  EXPECT_EQ(lookup.get(), rule);
}

// The price is found once, when the request is sent, and travels in the record. What the table
// holds later must not change what that exchange cost.
TEST_F(TraceCaptureTest, PriceLookupAnswersTheTablesRuleAndTheSnapshotPricesTheRecord) {
  const json rule = test_price_rule();
  {
    std::lock_guard lock(handle_->mutex);
    store().prices = make_price_table(json::array({rule}));
  }
  const json found = price_lookup(*handle_, "gpt-test");
  EXPECT_EQ(found, rule);
  EXPECT_TRUE(price_lookup(*handle_, "other-model").is_null());

  json request = request_side("trace-1");
  request["providerPrice"] = found;
  EXPECT_EQ(request["providerPrice"], rule);
  // The rule leaves the table; the record still carries the price it was sent at.
  {
    // Emptied before the exchange is captured, so the rule in the snapshot can only have come from
    // the record.
    std::lock_guard lock(handle_->mutex);
    store().prices = make_price_table(json::array());
  }
  EXPECT_TRUE(price_lookup(*handle_, "gpt-test").is_null());
  {
    TraceCapture capture("responses", "conv-1", request, handle_);
    capture_append(capture, kStream);
    finish_capture(capture, std::nullopt);
  }
  auto records = lines();
  ASSERT_EQ(records.size(), 1u);
  const json &snapshot = records[0]["costSnapshot"];
  EXPECT_EQ(snapshot["priceRule"], rule);
  // The stream tells nothing of cached input, so only the output is priced for sure.
  ASSERT_TRUE(snapshot["knownCostUsd"].is_number()) << snapshot;
  // 2 output tokens at 8 per million make 0.000016 USD. The 5 input tokens are left out of the
  // known cost.
  EXPECT_NEAR(snapshot["knownCostUsd"].get<double>(), 2 * 8 / 1e6, 1e-12);
}

// The lean form of a full record at the answer head, as the gateway builds it while
// the store keeps usage only (forward_trace.cpp).
json lean_of(const json &full) {
  // The marker tells the writer that this record can be counted but never written in detail. The
  // full record must have a provider id, a request method, model and body, and an upstream status,
  // since those are read without a check.
  json lean = {{kLeanRecordMember, true}};
  for (const char *name : {"startedAt", "startedAtMs", "source", "catalogIdentity", "providerPrice", "referencePrice",
                           "referencePriceVersion"}) {
    // A missing member stays missing: copying it as null would make the lean record differ from
    // the full one.
    if (full.contains(name)) lean[name] = full[name];
  }
  lean["provider"] = {{"id", full["provider"]["id"]}};
  // Of the body only what pricing reads is kept, so prompts do not travel with the record.
  lean["request"] = {{"method", full["request"]["method"]},
                     {"model", full["request"]["model"]},
                     {"body", pricing_body_view(full["request"]["body"])}};
  lean["upstream"] = {{"statusCode", full["upstream"]["statusCode"]}};
  if (full["upstream"].contains("requestBody"))
    lean["upstream"]["requestBody"] = pricing_body_view(full["upstream"]["requestBody"]);
  // The value full_request_side() sets, without the client protocol that stands beside it there.
  lean["contextChanges"] = {{"clientModel", "client-model"}};
  return lean;
}

// A record at the answer head with everything a full record carries.
json full_request_side(const std::string &model, const json &body) {
  // The model passed in goes into the request only, so a case can name a model that the prices do
  // not know. The client's model differs from it on purpose.
  json record = request_side("trace-1");
  record["request"]["model"] = model;
  record["request"]["body"] = body;
  record["request"]["headers"] = {{"content-type", "application/json"}};
  record["provider"] = {{"id", "conn"}, {"name", "Conn"}, {"connectionId", "conn"}};
  record["catalogIdentity"] = "ident";
  record["contextChanges"] = {{"clientModel", "client-model"}, {"clientProtocol", "openai-responses"}};
  record["clientFirstPrompt"] = "hello";
  return record;
}

// dump() without indentation writes no line breaks, so the data stays on one line and the blank
// line is what ends the event.
std::string sse_of(const std::string &event, const json &data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// One exchange as the capture sees it.
struct LeanCase {
  const char *name;
  std::string dialect;
  json record;                        // the full record at the answer head
  std::vector<std::string> chunks;    // the upstream body
  std::optional<json> answer;         // an answer a relay assembled, if any
  bool finished = true;               // false: the exchange was cut off
  std::optional<std::string> client;  // the client's body, when the request has a client side
};

// Each case changes something that usage or price is read from: the protocol, where caching was
// asked for, the status, a cut, the price itself or the client side. What the lean form loses by
// mistake should show in one of them.
std::vector<LeanCase> lean_cases() {
  // Each kind of token has a rate of its own, so counting tokens under the wrong kind changes the
  // cost.
  const json rule = {{"modelId", "gpt-test"},
                     {"canonicalModelId", "vendor/gpt-test"},
                     {"tokens", {"gpt-test"}},
                     {"match", "exact"},
                     {"input", 2},
                     {"output", 8},
                     {"reasoning", 12},
                     {"cacheRead", 0.5},
                     {"cacheWrite", 2.5},
                     {"cacheWrite1h", 4},
                     {"protocol", "anthropic"}};
  // Of the 40 prompt tokens 30 came from the cache, and of the 9 completion tokens 4 were
  // reasoning: the details are parts of the totals and do not add to them.
  const json chat_answer = {
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "hi"}}}}})},
      {"usage",
       {{"prompt_tokens", 40},
        {"completion_tokens", 9},
        {"total_tokens", 49},
        {"prompt_tokens_details", {{"cached_tokens", 30}}},
        {"completion_tokens_details", {{"reasoning_tokens", 4}}}}}};
  // Input and cache counts come with the opening event. Its output count of 1 is only a first
  // figure; message_delta brings 7 at the end.
  const json messages_start = {{"type", "message_start"},
                               {"message",
                                {{"id", "m1"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"model", "gpt-test"},
                                 {"content", json::array()},
                                 {"usage",
                                  {{"input_tokens", 12},
                                   {"cache_read_input_tokens", 100},
                                   {"cache_creation_input_tokens", 50},
                                   {"output_tokens", 1}}}}}};
  const std::vector<std::string> messages_stream = {
      sse_of("message_start", messages_start),
      sse_of("content_block_start",
             {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
          sse_of("content_block_delta",
                 {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "ok"}}}}) +
          sse_of("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
      sse_of("message_delta",
             {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 7}}}}) +
          sse_of("message_stop", {{"type", "message_stop"}})};
  // The one-hour mark sits deep inside a message's content. The lean record no longer has the
  // messages, so the mark must survive in the reduced body for the 50 cache-creation tokens to be
  // priced alike.
  const json one_hour_body = {
      {"model", "gpt-test"},
      {"messages",
       json::array({{{"role", "user"},
                     {"content", json::array({{{"type", "text"},
                                               {"text", "long"},
                                               {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}}})}}})}};
  const json plain_body = {{"model", "gpt-test"}, {"input", "hello"}};

  std::vector<LeanCase> cases;
  // Takes its record by value, so each case gets a copy of its own to change further.
  auto priced = [&](json record) {
    record["referencePriceVersion"] = 1;
    record["referencePrice"] = rule;
    return record;
  };
  cases.push_back({"same dialect stream", "responses", priced(full_request_side("gpt-test", plain_body)), {kStream}});
  {
    // A Chat client's body is shown; the Responses body went upstream with caching on.
    json record = priced(full_request_side("gpt-test", {{"model", "gpt-test"}, {"messages", json::array()}}));
    // Caching is asked for only in the body that went upstream, not in the client's. A lean record
    // that kept only the client's body would lose it.
    record["upstream"]["requestBody"] = {{"model", "gpt-test"}, {"input", "x"}, {"caching", {{"type", "enabled"}}}};
    record["providerPrice"] = rule;
    record["referencePrice"]["cacheStorageScope"] = "explicit";
    record["referencePrice"]["cacheStoragePerHour"] = 1;
    cases.push_back({"translated, whole answer", "chat-completions", record, {chat_answer.dump()}});
  }
  cases.push_back({"messages stream asking a one-hour cache", "messages",
                   priced(full_request_side("gpt-test", one_hour_body)), messages_stream});
  cases.push_back({"messages stream with five-minute cache writes", "messages",
                   priced(full_request_side("gpt-test", plain_body)), messages_stream});
  {
    json record = priced(full_request_side("gpt-test", plain_body));
    record["upstream"]["statusCode"] = 500;
    cases.push_back({"error status", "responses", record, {R"({"error":{"message":"down"}})"}});
  }
  cases.push_back(
      {"cut off", "responses", priced(full_request_side("gpt-test", plain_body)), {kStream.substr(0, 120)}, {}, false});
  cases.push_back({"unknown model without a price",
                   "chat-completions",
                   full_request_side("unknown-model", plain_body),
                   {chat_answer.dump()}});
  {
    // 20 reasoning tokens against 9 of output is a contradiction in the usage itself; both forms
    // must settle it in the same way.
    json answer = chat_answer;
    answer["usage"]["completion_tokens_details"]["reasoning_tokens"] = 20;  // more than the output
    // No upstream chunks at all: the answer reaches the capture through finish_capture.
    cases.push_back({"relay's answer, reasoning past the output",
                     "chat-completions",
                     priced(full_request_side("gpt-test", plain_body)),
                     {},
                     answer});
  }
  cases.push_back({"answered client",
                   "responses",
                   priced(full_request_side("gpt-test", plain_body)),
                   {kStream},
                   {},
                   true,
                   kStream});
  return cases;
}

// Captures one exchange of `c` with `record` as its record at the answer head.
void capture_case(const LeanCase &c, json record, const TraceStoreHandle &store) {
  // Without a client body there is no client side to wait for, and the record is handed over as
  // soon as the capture ends.
  std::shared_ptr<ResponseCapture> part = c.client ? std::make_shared<ResponseCapture>() : nullptr;
  {
    TraceCapture capture(c.dialect, "conv-1", std::move(record), store, std::nullopt, part);
    for (const auto &chunk : c.chunks) capture_append(capture, chunk);
    if (c.finished) finish_capture(capture, c.answer);
  }
  if (part) {
    {
      std::lock_guard lock(part->mutex);
      part->status = 200;
      part->body = *c.client;
      part->body_ended = part->protocol_ended = true;
    }
    // Without this the record would go on waiting for the client side and the flush would find
    // nothing to write.
    drop_response_capture(*part);
  }
}

// Copies the stored texts in order, starting from the first. The caller holds the store's mutex
// meanwhile.
std::vector<std::string> summary_texts(const TraceStore &store) {
  std::vector<std::string> texts;
  store.usage_summaries.for_each_text(0, [&](std::string_view text) {
    texts.emplace_back(text);
    return true;
  });
  return texts;
}

// A lean record gives the usage summary the full record gives, byte for byte.
TEST_F(TraceCaptureTest, LeanRecordsSummarizeUsageExactlyAsFullRecords) {
  for (const LeanCase &c : lean_cases()) {
    SCOPED_TRACE(c.name);
    {
      // Switches to usage only and empties what the case before left, so that each case finds just
      // its own two summaries.
      std::lock_guard lock(handle_->mutex);
      store().usage_only = true;
      clear_usage_only(store());
    }
    // The full record goes first and the lean one second, which makes texts[0] the standard that
    // texts[1] is held to.
    capture_case(c, c.record, handle_);
    capture_case(c, lean_of(c.record), handle_);
    flush_records();
    std::lock_guard lock(handle_->mutex);
    const std::vector<std::string> texts = summary_texts(store());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], texts[0]);
    // Keeps the comparison from passing on two summaries that are equally empty of usage.
    EXPECT_NE(texts[0].find("\"nativeUsage\""), std::string::npos) << texts[0];
  }
  EXPECT_FALSE(fs::exists(root() / (session_id_for_key("conv-1") + ".jsonl")));
}

// The mode can change while a record is on its way: the writer decides. A lean record
// is counted usage-only even once records are on again; a full one that arrives while
// usage only is kept is written usage-only.
TEST_F(TraceCaptureTest, WriterDecidesHowARecordBuiltBeforeTheModeChangedIsWritten) {
  const fs::path log = root() / (session_id_for_key("conv-1") + ".jsonl");
  {
    // publish_record_mode() carries the store's setting over to lean_records, the flag that can be
    // read without the lock. Changing usage_only alone leaves that flag as it was.
    std::lock_guard lock(handle_->mutex);
    store().usage_only = true;
    handle_->publish_record_mode();
  }
  EXPECT_TRUE(handle_->lean_records.load());
  {
    TraceCapture lean("responses", "conv-1", lean_of(full_request_side("gpt-test", json::object())), handle_);
    capture_append(lean, kStream);
    {
      // The mode changes while the answer is still coming in. The record was already built lean,
      // and what it left out cannot be brought back.
      std::lock_guard lock(handle_->mutex);
      store().usage_only = false;
      handle_->publish_record_mode();
    }
    EXPECT_FALSE(handle_->lean_records.load());
    finish_capture(lean, std::nullopt);
  }
  flush_records();
  {
    std::lock_guard lock(handle_->mutex);
    ASSERT_EQ(store().usage_summaries.size(), 1u);
    EXPECT_EQ(testing::listed_usage_summaries(store())[0]["totalTokens"], 7);
  }
  EXPECT_FALSE(fs::exists(log)) << "a lean record never becomes a detailed one";

  {
    TraceCapture full("responses", "conv-1", full_request_side("gpt-test", json::object()), handle_);
    capture_append(full, kStream);
    {
      std::lock_guard lock(handle_->mutex);
      // Left unpublished on purpose: lean_records still says false until the writer meets this
      // record and brings the flag up to date, which is checked below.
      store().usage_only = true;
    }
    finish_capture(full, std::nullopt);
  }
  flush_records();
  {
    std::lock_guard lock(handle_->mutex);
    EXPECT_EQ(store().usage_summaries.size(), 2u);
    EXPECT_TRUE(handle_->lean_records.load()) << "the writer publishes the mode it found";
  }
  EXPECT_FALSE(fs::exists(log));

  // With records on, a full record is written in detail.
  {
    std::lock_guard lock(handle_->mutex);
    store().usage_only = false;
  }
  {
    TraceCapture full("responses", "conv-1", full_request_side("gpt-test", json::object()), handle_);
    capture_append(full, kStream);
    finish_capture(full, std::nullopt);
  }
  // Just one line in all: the two exchanges before it were counted as usage and left nothing in
  // the log.
  EXPECT_EQ(lines().size(), 1u);
}

// What is not an object passes unchanged. Of an object only caching, a one-hour cache mark and
// generate: false remain. A mark found inside the messages is lifted to the top, so the view stays
// small however long the messages are; a five-minute mark and generate: true are dropped.
TEST(PricingBodyView, KeepsWhatPricingReadsOfABody) {
  const json one_hour = {{"cache_control", {{"ttl", "1h"}}}};
  struct Case {
    json body;
    json view;
  } cases[] = {
      {json(nullptr), json(nullptr)},
      {json::array({1}), json::array({1})},
      {{{"input", "x"}}, json::object()},
      {{{"caching", {{"type", "enabled"}}}, {"input", "x"}}, {{"caching", {{"type", "enabled"}}}}},
      {{{"messages", json::array({{{"content", json::array({{{"cache_control", {{"ttl", "1h"}}}}})}}})}}, one_hour},
      {{{"messages", json::array({{{"cache_control", {{"ttl", "5m"}}}}})}}, json::object()},
      {{{"generate", false}, {"input", "x"}}, {{"generate", false}}},
      {{{"generate", true}}, json::object()},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pricing_body_view(c.body), c.view) << c.body;
    // The reduced body must give the same answer as the whole one to the question pricing asks of
    // it.
    EXPECT_EQ(dialects::requests_one_hour_cache(pricing_body_view(c.body)), dialects::requests_one_hour_cache(c.body));
  }
}

TEST(TraceStreamEvents, TimestampsComeFromTheChunkThatCompletedTheEvent) {
  std::string text = "data: {\"a\":1}\r\n\r\nevent:  named \ndata: x\ndata:  y\n\n: comment\n\ndata: last";
  // Each pair is the offset where a chunk ended and the time it came. The first event, blank line
  // included, ends at byte 17, past the chunk that ended at 5 and within the one that ended at 18,
  // so its time is 20. The second is completed by the last chunk, at 30. The block with only a
  // comment and the data line without a blank line after it give no event.
  json events = trace_stream_events(text, {{5, 10}, {18, 20}, {text.size(), 30}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["timestampMs"], 20);
  EXPECT_EQ(events[0]["json"]["a"], 1);
  EXPECT_TRUE(events[0]["event"].is_null());
  EXPECT_EQ(events[1]["event"], "named");
  // Two data lines are joined by a newline, and the result is not JSON, hence the null below.
  EXPECT_EQ(events[1]["data"], "x\ny");
  EXPECT_TRUE(events[1]["json"].is_null());
  EXPECT_EQ(events[1]["timestampMs"], 30);
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(base::utf8_lossy("ok \xe5\xad\x97"), "ok \xe5\xad\x97");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(base::utf8_lossy("a\xff"
                             "b"),
            "a\xef\xbf\xbd"
            "b");
  // The first two bytes of a three-byte character become one replacement together, not one for
  // each byte. In the check after it, the byte that broke the sequence is kept.
  EXPECT_EQ(base::utf8_lossy("\xe5\xad"), "\xef\xbf\xbd");
  EXPECT_EQ(base::utf8_lossy("\xe5\xad"
                             "x"),
            "\xef\xbf\xbdx");
}

// The queue's byte bound counts every body a record holds: those the head record was
// built with (counted as the capture opens) and those added while the answer passed.
TEST_F(TraceCaptureTest, QueueBoundCountsTheHeadBodiesAndWhatTheAnswerAdded) {
  // Large by its number of values more than by its text, as a long conversation is once parsed.
  json messages = json::array();
  for (int i = 0; i < 20000; ++i) messages.push_back({{"role", "user"}, {"content", "message " + std::to_string(i)}});
  constexpr std::size_t kRoom = std::size_t{2} << 20;
  // Makes sure of the premise: one copy of the messages alone exceeds the 4 MiB that separates a
  // large record from a small one below.
  ASSERT_GT(base::json_held_bytes(messages), 2 * kRoom);
  // at_head changes the record before the capture opens, while_answered changes it through the
  // open capture. The two are counted at different moments, and large tells whether the total must
  // pass 4 MiB.
  struct Case {
    const char *name;
    std::function<void(json &)> at_head;
    std::function<void(json &)> while_answered;
    bool large;
  };
  const std::vector<Case> cases = {
      {"small record", [](json &) {}, [](json &) {}, false},
      {"request body", [&](json &r) { r["request"]["body"]["input"] = messages; }, [](json &) {}, true},
      {"normalised request",
       [&](json &r) {
         r["normalizedRequest"] = {{"input", messages}};
       },
       [](json &) {}, true},
      {"body sent upstream",
       [&](json &r) {
         r["upstream"]["requestBody"] = {{"messages", messages}};
       },
       [](json &) {}, true},
      {"client text added", [](json &) {}, [](json &r) { r["clientRawBody"] = std::string(2 * kRoom, 'x'); }, true},
      {"answer added", [](json &) {},
       [&](json &r) {
         r["response"]["body"] = {{"output", messages}};
       },
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    // The writer is held on a first job of its own: the record's job waits in the queue,
    // counted against its bound.
    testing::HeldWriter gate(handle_->record_writer);
    ASSERT_TRUE(gate.holding());
    // The gate's own job may already be counted, so the record's share is taken as a difference.
    const std::size_t before = handle_->record_writer.queued_bytes();
    json record = request_side("trace-" + std::to_string(i));
    c.at_head(record);
    // Measured before the record is moved into the capture. What is added after that is not in
    // this figure and has to be counted when the capture finishes.
    const std::uint64_t head_bytes = head_members_held_bytes(record);
    {
      TraceCapture capture("responses", "conv-1", std::move(record), handle_, std::nullopt, nullptr, head_bytes);
      c.while_answered(capture.record());
      capture_append(capture, kStream);
      finish_capture(capture, std::nullopt);
    }
    const std::size_t counted = handle_->record_writer.queued_bytes() - before;
    EXPECT_EQ(counted > 2 * kRoom, c.large) << c.name << ": " << counted;
    // The writer must be let go before the flush, which waits for the queued record to be written.
    gate.open();
    flush_records();
  }
  // Held back, never turned away.
  EXPECT_EQ(lines().size(), cases.size());
  EXPECT_EQ(handle_->record_writer.lost(), 0u);
}

// The writer's queue is bounded by what its jobs hold: a record holds its request's
// body parsed (several times its text) and the assembled answer, not only the bytes
// that came from upstream.
TEST(FinishedCaptureBytes, CountTheRecordAndTheAnswerAsTheyAreHeldBesidesTheUpstreamBytes) {
  json messages = json::array();
  for (int i = 0; i < 300; ++i) messages.push_back({{"role", "user"}, {"content", "message " + std::to_string(i)}});
  json record = request_side("trace-1");
  record["request"]["body"]["input"] = messages;
  // The length of the messages as text is the yardstick: held as parsed values they must count for
  // at least four times as much.
  const std::size_t body_text = base::wire_json(messages).size();

  // Each capture adds one thing to another: the messages in the request, then either the same
  // messages again as the answer, or 100000 upstream bytes with 50 timings. The difference between
  // two counts is then the weight of that one thing.
  FinishedCapture bare;
  bare.record = request_side("trace-1");
  FinishedCapture with_body;
  with_body.record = record;
  FinishedCapture with_answer;
  with_answer.record = record;
  with_answer.answer = json{{"output", messages}};
  FinishedCapture with_stream;
  with_stream.record = record;
  with_stream.body = std::string(100000, 's');
  with_stream.chunk_timings.assign(50, {1, 2});

  EXPECT_GE(finished_capture_bytes(bare), base::json_held_bytes(bare.record));
  // Head members counted when the record was built stand for their walk, a body that
  // moved in counted by what it held before.
  FinishedCapture counted;
  counted.record = record;
  counted.record["response"]["body"] = {{"output", messages}};
  // Copied before head_member_bytes is set, so this one has its head members counted by walking
  // them.
  FinishedCapture walked = counted;
  // The size of request.body is passed in instead of being measured again. The result must equal
  // the full walk, or a record would weigh differently depending on how it was built.
  counted.head_member_bytes = head_members_held_bytes(counted.record, "request", "body",
                                                      base::json_held_bytes(counted.record["request"]["body"]));
  EXPECT_EQ(counted.head_member_bytes, head_members_held_bytes(counted.record));
  EXPECT_EQ(finished_capture_bytes(counted), finished_capture_bytes(walked));
  EXPECT_GE(finished_capture_bytes(with_body), finished_capture_bytes(bare) + 4 * body_text)
      << "the parsed request body counts for what it holds";
  EXPECT_GE(finished_capture_bytes(with_answer), finished_capture_bytes(with_body) + 4 * body_text)
      << "the assembled answer counts too";
  // Even an empty string can have some capacity, and it is counted in with_body. It is taken off
  // because the 100000 bytes stand in its place here.
  EXPECT_GE(finished_capture_bytes(with_stream), finished_capture_bytes(with_body) - with_body.body.capacity() +
                                                     100000 + 50 * sizeof(with_stream.chunk_timings[0]));
}

}  // namespace
}  // namespace tessary::trace
