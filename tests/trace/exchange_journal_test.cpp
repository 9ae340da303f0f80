// An exchange is in the crash journal before its answer ends for its client, and a
// process killed before the writer wrote its record loses nothing: the next holder of the
// write lease writes the records the journal holds and no log does, once each. A request
// whose records take the writer's queue past its bound waits for room at its end without
// holding its thread. A traced body is already held several times over when its
// exchange is journaled: the entry is written from the record's own texts, without a
// whole copy of them (the test binary counts the live bytes of every operator new).
//
// A kill is what a killed process leaves: its files as the system holds them. Copying the
// trace root while the process still runs (and its writer is held) leaves the same.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/counted_allocation.hpp"
#include "support/test_home.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/files/trace_writer.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/response_recording.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/trace_record_capture.hpp"
#include "trace/writer/write_lease.hpp"
#include "trace_store_fixture.hpp"

namespace tessary::trace {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;

const std::string kJournaledAnswer =
    "event: response.completed\ndata: "
    "{\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"object\":\"response\","
    "\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":5,\"output_tokens\":2,\"total_tokens\":7}}}"
    "\n\n";

json journaled_request_side(const std::string &id, const std::string &key) {
  return {{"id", id},
          {"startedAt", "2026-01-01T00:00:00.000Z"},
          {"startedAtMs", 1767225600000},
          {"source", "codex"},
          {"clientConversationKey", key},
          {"request",
           {{"method", "POST"},
            {"path", "/v1/responses"},
            {"model", "gpt-test"},
            {"body", {{"model", "gpt-test"}, {"input", id + std::string(3000, 'q')}}}}},
          {"upstream", {{"statusCode", 200}}},
          {"response", json::object()}};
}

class ExchangeJournalTest : public testing::TraceStoreTest {
 protected:
  // The upstream attempts of one request (each its record id), bound to `part`.
  void capture_attempts(const std::shared_ptr<ResponseCapture> &part, const std::vector<std::string> &ids,
                        const std::string &key) {
    for (const std::string &id : ids) {
      TraceCapture capture("responses", key, journaled_request_side(id, key), handle_,
                           acquire_session_lease(handle_, key), part);
      capture_append(capture, kJournaledAnswer);
      finish_capture(capture, std::nullopt);
    }
  }
  // One request answered whole: its attempts, then its client side.
  void answer(const std::vector<std::string> &ids, const std::string &key) {
    auto part = std::make_shared<ResponseCapture>();
    capture_attempts(part, ids, key);
    {
      std::lock_guard lock(part->mutex);
      part->status = 200;
      part->body = kJournaledAnswer;
      part->body_ended = part->protocol_ended = true;
    }
    drop_response_capture(*part);
  }
  // The root as a process killed now leaves it (its lease gone with it).
  fs::path killed_copy() {
    const fs::path copy = dir("killed") / "traces";
    fs::create_directories(copy);
    for (const auto &entry : fs::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name == kTraceWriterLeaseName || !entry.is_regular_file()) continue;
      fs::copy_file(entry.path(), copy / name);
    }
    return copy;
  }
  // The records of `root` by id, once the next holder of the lease wrote what the journal
  // held.
  std::multiset<std::string> records_after_restart(const fs::path &copy, std::vector<json> *records = nullptr) {
    {
      auto loaded = load_trace_index(copy, 1ull << 40, false, home());
      EXPECT_TRUE(loaded.ok()) << loaded.error();
      if (!loaded.ok()) return {};
      {
        std::lock_guard lock((*loaded)->mutex);
        Status leased = take_store_write_lease((*loaded)->store);
        EXPECT_TRUE(leased.ok()) << leased.error();
      }
      EXPECT_TRUE(flush_trace_records(**loaded, std::chrono::minutes(1)));
    }
    std::multiset<std::string> ids;
    for (const auto &entry : fs::directory_iterator(copy)) {
      if (entry.path().extension() != ".jsonl") continue;
      const std::string text = read_file(entry.path());
      for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        auto record = hydrate_trace_record(entry.path(), json::parse(text.substr(start, end - start)));
        EXPECT_TRUE(record.ok()) << record.error();
        if (record.ok()) {
          ids.insert((*record)["id"].get<std::string>());
          if (records != nullptr) records->push_back(std::move(*record));
        }
        start = end + 1;
      }
    }
    return ids;
  }
  std::size_t capture_entries() {
    auto journal = read_journal(root() / kTraceJournalName);
    EXPECT_TRUE(journal.ok()) << journal.error();
    std::size_t count = 0;
    if (journal.ok())
      for (const auto &entry : journal->entries) count += entry.kind == JournalEntryKind::capture ? 1 : 0;
    return count;
  }
};

// The writer has not written the records yet when the process is killed: the answered
// request's attempts (one superseded by a retry, one that answered) come back from the
// journal, each once, with the client side of the one that answered.
TEST_F(ExchangeJournalTest, ExchangesAnsweredBeforeAKillAreWrittenByTheNextLeaseHolder) {
  testing::HeldWriter held(handle_->record_writer);
  ASSERT_TRUE(held.holding());
  answer({"retried-1", "answered-1"}, "conv-a");
  answer({"alone-2"}, "conv-b");
  EXPECT_EQ(capture_entries(), 3u);
  const fs::path copy = killed_copy();
  held.open();

  std::vector<json> records;
  const auto ids = records_after_restart(copy, &records);
  EXPECT_EQ(ids, (std::multiset<std::string>{"alone-2", "answered-1", "retried-1"}));
  for (const json &record : records) {
    const bool superseded = record["id"] == "retried-1";
    EXPECT_EQ(record["response"]["forwardedToClient"], !superseded) << record["id"];
    EXPECT_EQ(record.contains("attemptResponse"), superseded) << record["id"];
    if (!superseded) {
      EXPECT_EQ(record["response"]["statusCode"], 200);
      EXPECT_EQ(record["response"]["rawBody"], kJournaledAnswer);
    }
    EXPECT_EQ(record["usage"]["totalTokens"], 7) << record["id"];
  }
  // The journal the restart left names none of them any more: a second restart writes
  // nothing again.
  EXPECT_EQ(records_after_restart(copy), ids);
}

// A request whose record holds a long text in its body: the journal entry is written
// without another whole copy of that text when JSON writes it as it stands, and the
// record comes back from the journal byte for byte whichever way the text was written.
TEST_F(ExchangeJournalTest, LongTextsAreJournaledWithoutAWholeCopy) {
  constexpr std::size_t kLong = 2'000'000;
  struct Case {
    const char *name;
    std::string text;
    bool read_in_place;
  };
  std::string escaped(kLong, 'e');
  for (std::size_t i = 0; i < escaped.size(); i += 1000) escaped[i] = i % 2000 == 0 ? '"' : '\n';
  std::string utf8;
  while (utf8.size() < kLong) utf8 += "\xc3\xa9t\xc3\xa9 \xe2\x82\xac ";
  const std::vector<Case> cases{
      {"plain", std::string(kLong, 'p'), true}, {"non-ascii", utf8, true}, {"escaped", escaped, false}};
  testing::HeldWriter held(handle_->record_writer);
  ASSERT_TRUE(held.holding());
  for (const Case &c : cases) {
    const std::string id = std::string("long-") + c.name;
    json request_side = journaled_request_side(id, "conv-long");
    request_side["request"]["body"]["input"] = c.text;
    auto part = std::make_shared<ResponseCapture>();
    {
      TraceCapture capture("responses", "conv-long", std::move(request_side), handle_,
                           acquire_session_lease(handle_, "conv-long"), part);
      capture_append(capture, kJournaledAnswer);
      finish_capture(capture, std::nullopt);
    }
    {
      std::lock_guard lock(part->mutex);
      part->status = 200;
      part->body = kJournaledAnswer;
      part->body_ended = part->protocol_ended = true;
    }
    const std::size_t growth = test_support::peak_growth([&] { drop_response_capture(*part); });
    if (c.read_in_place) {
      EXPECT_LT(growth, kLong / 4) << c.name;
    }
  }
  EXPECT_EQ(capture_entries(), cases.size());
  const fs::path copy = killed_copy();
  held.open();
  std::vector<json> records;
  records_after_restart(copy, &records);
  ASSERT_EQ(records.size(), cases.size());
  for (const Case &c : cases) {
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const json &record) { return record["id"] == std::string("long-") + c.name; });
    ASSERT_NE(found, records.end()) << c.name;
    EXPECT_EQ((*found)["request"]["body"]["input"], c.text) << c.name;
  }
}

// A record the writer wrote is not written again by the next lease holder, whether the
// kill came before or after its group's sync; and neither is one whose exchange the
// writer gave up (a usage summary here, in usage-only mode).
TEST_F(ExchangeJournalTest, ExchangeWhoseRecordWasWrittenIsNotWrittenAgain) {
  answer({"written-1"}, "conv-a");
  flush_records();
  EXPECT_EQ(records_after_restart(killed_copy()), std::multiset<std::string>{"written-1"});
}

// The exchange reaches the journal before the body's last piece is handed on, and not
// before the answer ends: a kill while the client still waits for that piece loses an
// exchange the client did not receive whole, and nothing else.
TEST_F(ExchangeJournalTest, ExchangeIsJournaledBeforeTheLastPieceOfTheAnswerLeaves) {
  testing::HeldWriter held(handle_->record_writer);
  ASSERT_TRUE(held.holding());
  auto part = std::make_shared<ResponseCapture>();
  part->status = 200;
  capture_attempts(part, {"piecewise-1"}, "conv-a");
  const std::vector<net::BodyChunk> pieces{kJournaledAnswer.substr(0, 40), kJournaledAnswer.substr(40)};
  auto body = record_response_stream(std::make_unique<net::MemoryBody>(pieces), kJournaledAnswer.size(), part);
  std::vector<std::size_t> journaled_after;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await body->next()) journaled_after.push_back(capture_entries());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(journaled_after, (std::vector<std::size_t>{0, 1}));
  body.reset();
  held.open();
}

// A stream of no declared length ends for its client with its last event (a Responses
// stream's terminal event, a Messages stream's "message_stop", a Chat Completions
// stream's "[DONE]"), which its body may be followed by much later: the exchange is
// journaled before that event is handed on, so a kill before the body ends brings the
// answer back from the journal. Once the body ends, the record is written from what the
// client got by then, under the same journal entry: written once, journaled once.
struct StreamEndCase {
  const char *name;
  std::string stream;
  std::size_t first_piece;  // the rest, with the last event, is the second piece
  bool protocol_ended;      // a Responses stream's own end
};

class StreamEndJournalTest : public ExchangeJournalTest, public ::testing::WithParamInterface<StreamEndCase> {};

TEST_P(StreamEndJournalTest, StreamIsJournaledBeforeItsLastEventLeavesItsOpenBody) {
  const StreamEndCase &c = GetParam();
  testing::HeldWriter held(handle_->record_writer);
  ASSERT_TRUE(held.holding());
  auto part = std::make_shared<ResponseCapture>();
  part->status = 200;
  capture_attempts(part, {"streamed-1"}, "conv-a");
  const std::vector<net::BodyChunk> pieces{c.stream.substr(0, c.first_piece), c.stream.substr(c.first_piece)};
  auto body = record_response_stream(std::make_unique<net::MemoryBody>(pieces), std::nullopt, part);
  std::vector<std::size_t> journaled_after;
  asio::io_context io;
  auto pass_pieces = [&](std::size_t count) {
    asio::co_spawn(
        io,
        [&, count]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < count; ++i) {
            co_await body->next();
            journaled_after.push_back(capture_entries());
          }
        },
        asio::detached);
    io.restart();
    io.run();
  };
  pass_pieces(2);
  EXPECT_EQ(journaled_after, (std::vector<std::size_t>{0, 1}));

  std::vector<json> records;
  EXPECT_EQ(records_after_restart(killed_copy(), &records), std::multiset<std::string>{"streamed-1"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["response"]["rawBody"], c.stream);
  EXPECT_EQ(records[0]["response"]["protocolEnded"], c.protocol_ended);
  if (c.protocol_ended) {
    EXPECT_FALSE(records[0].contains("error") && !records[0]["error"].is_null()) << records[0].dump(2);
  }

  pass_pieces(1);  // the body's end
  EXPECT_EQ(journaled_after.back(), 1u) << "the end journaled the exchange again";
  body.reset();
  held.open();
  flush_records();
  records.clear();
  fs::remove_all(dir("killed"));
  EXPECT_EQ(records_after_restart(killed_copy(), &records), std::multiset<std::string>{"streamed-1"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["response"]["bodyEnded"], true);
}

const std::string kMessagesStream =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"message_stop is only text here\"}}\n\n";
const std::string kMessagesStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
const std::string kChatStream =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"content\":\"[DONE] is only text here\"}}]}\n\n";
const std::string kChatDone = "data: [DONE]\n\n";

INSTANTIATE_TEST_SUITE_P(
    LastEvents, StreamEndJournalTest,
    ::testing::Values(StreamEndCase{"Responses", kJournaledAnswer, 40, true},
                      StreamEndCase{"Messages", kMessagesStream + kMessagesStop, kMessagesStream.size(), false},
                      StreamEndCase{"ChatCompletions", kChatStream + kChatDone, kChatStream.size(), false}),
    [](const ::testing::TestParamInfo<StreamEndCase> &info) { return std::string(info.param.name); });

// A request whose records take the writer's queue past its bound waits for room at its
// end, and only there: its thread goes on serving others meanwhile (here, on the one
// thread of its context), and the end follows once the writer made room.
TEST_F(ExchangeJournalTest, EndWaitsForRoomWithoutHoldingItsThread) {
  testing::HeldWriter held(handle_->record_writer);
  ASSERT_TRUE(held.holding());
  RecordJob filler;
  filler.bytes = kRecordQueueBytes + 1;
  ASSERT_TRUE(handle_->record_writer.enqueue(std::move(filler)));
  auto part = std::make_shared<ResponseCapture>();
  part->status = 200;
  capture_attempts(part, {"held-1"}, "conv-a");
  auto body = record_response_stream(std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{kJournaledAnswer}),
                                     kJournaledAnswer.size(), part);
  asio::io_context io;
  std::atomic<bool> ended = false;
  std::atomic<bool> other_served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await body->next()) {
        }
        ended = true;
      },
      asio::detached);
  // The other request is served while the first waits for room; it then lets the
  // writer go.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (handle_->record_writer.waiting() == 0 && std::chrono::steady_clock::now() < until) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
        other_served = !ended;
        held.open();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(other_served) << "the end did not wait for room, or its wait held the thread";
  EXPECT_TRUE(ended);
  body.reset();
  flush_records();
  EXPECT_EQ(records_after_restart(killed_copy()), std::multiset<std::string>{"held-1"});
}

}  // namespace
}  // namespace tessary::trace
