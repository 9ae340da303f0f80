/*
 * Follows pushed metadata events from raw stream text to refresh requests. Text is cut at blank
 * lines and parsed, then a reader stores the event id in the data directory and puts a request on
 * a bounded queue. The later cases run the whole subscription task on its own thread against a
 * local HTTP server, take its requests from the queue, and end it by notifying `context.shutdown`
 * before the join. The state file links the parts: the id that one connection stores is sent as a
 * header by the next.
 */
#include "catalog/metadata_stream.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/metadata_refresh.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using tessary::testing::read_file;
using tessary::testing::write_file;

class MetadataStream : public tessary::testing::TempHome {
 protected:
  std::filesystem::path state_path() { return dir("data") / kMetadataStreamStateFile; }
};

TEST_F(MetadataStream, EventIdIsStoredBeforeTheRequestIsQueued) {
  // One slot, filled by the next line, makes the reader's own send block until the test takes
  // something out.
  MetadataRequestQueue queue(1);
  ASSERT_TRUE(queue.send(json("occupying")));
  MetadataEventReader reader(dir("data"), "", queue);
  std::optional<std::string> finished;
  // `finished` is written on the feeder thread and read only after the join, so it needs no lock.
  std::thread feeder(
      [&] { finished = reader.feed("id: 7\nevent: metadata\ndata: {\"topics\":[\"pricing\"],\"revision\":7}\n\n"); });
  // The queue is full, so the feeder waits in its send; the id must already be on disk.
  bool stored = false;
  // Waits at most 400 times 5 ms, about two seconds. An empty read means the file is not there
  // yet, while any other text goes straight to the JSON parser.
  for (int i = 0; i < 400 && !stored; ++i) {
    auto text = read_file(state_path());
    stored = !text.empty() && json::parse(text) == json({{"version", 1}, {"lastEventId", "7"}});
    if (!stored) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stored);
  // Taking this entry frees the only slot. It has to happen before the join, because the feeder
  // cannot return from `feed` until its send gets through.
  EXPECT_EQ(queue.receive(1s), json("occupying"));
  feeder.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(queue.receive(1s), json::parse(R"({"topics":["pricing"],"revision":7,"reason":"push"})"));
  EXPECT_EQ(read_last_event_id(dir("data")), "7");
}

TEST_F(MetadataStream, OverlongIdIsIgnoredAndThePreviousOneStays) {
  MetadataRequestQueue queue;
  MetadataEventReader reader(dir("data"), "", queue);
  // An event that asks for no refresh still moves the stored id forward.
  ASSERT_FALSE(reader.feed("id: 5\ndata: x\n\n"));
  // 257 bytes is one over the limit. Only the id is dropped; the rest of the event is still
  // handled, and the 256-byte id below is accepted whole.
  ASSERT_FALSE(reader.feed("id: " + std::string(257, 'a') + "\nevent: metadata\ndata: {\"topics\":[]}\n\n"));
  EXPECT_EQ(reader.last_event_id(), "5");
  EXPECT_EQ(read_last_event_id(dir("data")), "5");
  EXPECT_FALSE(queue.receive(0ms)) << "empty topics make no request";
  auto exact = parse_metadata_event("id: " + std::string(256, 'b'));
  ASSERT_TRUE(exact && exact->id);
  EXPECT_EQ(exact->id->size(), 256u);
  // The limit holds on reading too: an overlong id already on disk counts as no id.
  write_file(state_path(), base::stored_json(json{{"version", 1}, {"lastEventId", std::string(257, 'c')}}));
  EXPECT_EQ(read_last_event_id(dir("data")), "");
}

TEST_F(MetadataStream, EventsAreCutAtEitherSeparatorInOrder) {
  // The first event ends with CRLF CRLF and the second with LF LF. The third has no blank line
  // after it, so it stays in the buffer to be completed by later input.
  std::string buffer = "data: one\r\n\r\ndata: two\n\nevent: metadata\ndata: tail";
  const auto events = cut_metadata_events(buffer);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "data: one");
  EXPECT_EQ(events[1], "data: two");
  EXPECT_EQ(buffer, "event: metadata\ndata: tail");
  // Covers the line rules together: a comment line is skipped, the space after the colon is
  // optional, a line without a colon adds nothing, and repeated data lines stay separate in their
  // order.
  auto parsed = parse_metadata_event(":comment\r\nevent: metadata\r\ndata:{\"a\":\r\ndata: 1}\r\nnoise");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "metadata");
  EXPECT_EQ(parsed->data, (std::vector<std::string>{"{\"a\":", "1}"}));
  // Bytes that are not valid UTF-8 reject the whole event.
  EXPECT_FALSE(parse_metadata_event("data: \xff\xfe"));
  MetadataEvent not_json{"metadata", {"{oops"}, std::nullopt};
  EXPECT_FALSE(metadata_push_request(not_json));
}

TEST_F(MetadataStream, BufferHoldsALargeEventButNotMoreThanTheCap) {
  MetadataRequestQueue queue;
  MetadataEventReader reader(dir("data"), "", queue);
  const std::string big =
      "event: metadata\ndata: {\"topics\":[\"models\"],\"pad\":\"" + std::string(300 * 1024, 'p') + "\"}\n\n";
  // The first 100,000 bytes hold no separator, so the reader has to keep them and join them with
  // the second call to find the event of just over 300 KiB.
  ASSERT_FALSE(reader.feed(big.substr(0, 100'000)));
  ASSERT_FALSE(reader.feed(big.substr(100'000)));
  EXPECT_TRUE(queue.receive(0ms));
  MetadataEventReader overflow(dir("data"), "", queue);
  // A buffer filled exactly to the limit is accepted; one byte more makes `feed` return a message,
  // which is how it reports failure.
  ASSERT_FALSE(overflow.feed(std::string(kEventBufferLimitBytes, 'x')));
  EXPECT_EQ(overflow.feed("y"), "元数据事件超过上限");
}

TEST_F(MetadataStream, PushTaskRetriesBadAnswersAndResendsTheLastId) {
  std::atomic<int> served{0};
  std::vector<std::string> last_ids;
  std::mutex mutex;
  FakeHttpServer server([&](FakeStream &stream) {
    // The connection number picks the answer: first a wrong content type, then a proper stream
    // with id 7, then 404 for every later attempt.
    const int n = served++;
    {
      std::lock_guard lock(mutex);
      last_ids.push_back(stream.request().header("last-event-id"));
    }
    if (n == 0) {
      stream.respond(200, {{"content-type", "text/plain"}});
      // Parsing this body would queue a "models" request and store id 99. Both would show below,
      // in the first request received and in the header of the second connection.
      stream.write("id: 99\nevent: metadata\ndata: {\"topics\":[\"models\"]}\n\n");
    } else if (n == 1) {
      stream.respond(200, {{"content-type", "text/event-stream; charset=utf-8"}});
      stream.write("id: 7\nevent: metadata\ndata: {\"topics\":[\"pricing\"],\"revision\":7}\n\n");
    } else {
      stream.respond(404, {});
    }
    stream.finish();
  });
  MetadataContext context;
  context.data_dir = dir("data");
  // The 60 s interval keeps timed fallback requests out of this case, so the first request
  // received must come from the push.
  context.options = MetadataEndpointOptions{server.url("/models-dev"), server.url("/events"), 20ms, 60s};
  auto queue = std::make_shared<MetadataRequestQueue>();
  std::thread task(subscribe_metadata_push, context, queue);
  auto request = queue->receive(10s);
  // The third connection is the first that can carry id 7, so shutdown has to wait for it.
  ASSERT_TRUE(server.wait_for_requests(3));
  context.shutdown->notify();
  task.join();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, json::parse(R"({"topics":["pricing"],"revision":7,"reason":"push"})"))
      << "the text/plain body is never parsed";
  std::lock_guard lock(mutex);
  EXPECT_EQ(last_ids[0], "");
  EXPECT_EQ(last_ids[1], "");
  EXPECT_EQ(last_ids[2], "7");
  for (const auto &r : server.requests()) EXPECT_EQ(r.header("accept"), "text/event-stream");
}

TEST_F(MetadataStream, PushTaskEndsAtShutdownWhileAServerHoldsItsAnswer) {
  tessary::testing::HeldAnswers held;
  FakeHttpServer server(held.handler([](FakeStream &stream) {
    // Answered only once released: a task still waiting for this head would go on.
    stream.respond(200, {{"content-type", "text/event-stream"}});
    stream.finish();
  }));
  MetadataContext context;
  context.data_dir = dir("data");
  context.options = MetadataEndpointOptions{server.url("/models-dev"), server.url("/events"), 20ms, 60s};
  auto queue = std::make_shared<MetadataRequestQueue>();
  std::thread task(subscribe_metadata_push, context, queue);
  // Shutdown must fall while the request is pending, so the test first waits until the server has
  // it.
  ASSERT_TRUE(held.wait_for_arrivals(1));
  context.shutdown->notify();
  // A plain join has no time limit; running it in a future allows a bounded wait.
  auto ended = std::async(std::launch::async, [&] { task.join(); });
  const bool in_time = ended.wait_for(5s) == std::future_status::ready;
  // The result is taken before this release, since the release alone could let a stuck task
  // finish. Releasing before the unbounded wait lets a failing run end instead of hanging.
  held.release();
  ended.wait();
  EXPECT_TRUE(in_time) << "the push task kept waiting for the answer head after shutdown";
  // A second arrival would mean that the task connected again after shutdown.
  EXPECT_EQ(held.arrived(), 1u);
}

TEST_F(MetadataStream, FallbackRefreshIsRequestedWhileTheStreamStaysConnected) {
  tessary::testing::HeldAnswers held;
  std::atomic<int> connections{0};
  FakeHttpServer server([&](FakeStream &stream) {
    ++connections;
    stream.respond(200, {{"content-type", "text/event-stream"}});
    stream.write(": open\n\n");
    held.handler()(stream);  // stays open, sending nothing more, until released
  });
  MetadataContext context;
  context.data_dir = dir("data");
  // 300 ms is the fallback interval, short enough for two requests to arrive while the one
  // connection stays open.
  context.options = MetadataEndpointOptions{server.url("/models-dev"), server.url("/events"), 20ms, 300ms};
  auto queue = std::make_shared<MetadataRequestQueue>();
  std::thread task(subscribe_metadata_push, context, queue);
  ASSERT_TRUE(held.wait_for_arrivals(1));
  auto first = queue->receive(5s);
  auto second = queue->receive(5s);
  // Read before the release, because ending the held answer could lead to another connection and
  // spoil the count.
  const int seen = connections.load();
  context.shutdown->notify();
  held.release();
  task.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, json::parse(R"({"topics":["models","capabilities","pricing"],"reason":"fallback"})"));
  EXPECT_EQ((*second)["reason"], "fallback");
  EXPECT_EQ(seen, 1) << "the stream was not disturbed";
}

TEST_F(MetadataStream, PeriodicModeWaitsOneIntervalBeforeTheFirstRequest) {
  MetadataContext context;
  context.data_dir = dir("data");
  // The empty event address selects periodic mode, where requests carry the reason "periodic" and
  // no stream is opened.
  context.options = MetadataEndpointOptions{"http://127.0.0.1:9/unused", "", 20ms, 300ms};
  auto queue = std::make_shared<MetadataRequestQueue>();
  // Taken before the thread starts, so the measured time can only be longer than the task's own
  // wait and a slow start cannot break the lower bound.
  const auto started = std::chrono::steady_clock::now();
  std::thread task(subscribe_metadata_push, context, queue);
  auto request = queue->receive(5s);
  const auto waited = std::chrono::steady_clock::now() - started;
  context.shutdown->notify();
  task.join();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["reason"], "periodic");
  EXPECT_GE(waited, 300ms);
}

}  // namespace
}  // namespace tessary::catalog
