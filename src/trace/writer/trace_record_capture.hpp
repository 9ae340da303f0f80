#pragma once
// Capturing one exchange into a trace record: the upstream side (`TraceCapture`, one per
// forwarding attempt) and the client side (`ResponseCapture`, shared by all attempts of
// a request). A capture is finalized exactly once: by `finish_capture` when the upstream
// exchange ended, or as an interrupted exchange when it is dropped unfinished. Records of
// a request with a client response wait in the response capture until that response has
// closed, so each record holds what the client actually received.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dialects/upstream_recorder.hpp"
#include "trace/writer/shared_trace_store.hpp"
#include "trace/writer/storage_session_lease.hpp"
#include "trace/writer/tool_wait.hpp"

namespace tessary::trace {

// Each captured body keeps at most this many bytes.
inline constexpr std::size_t kCaptureLimit = 33554432;

// An attempt whose upstream exchange is over, with what its record is built from. The
// record is built on the trace writer's thread (`complete_trace_record`), so the request
// never waits for the answer to be parsed, priced or stored.
struct FinishedCapture {
  std::string dialect;
  std::string body;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_timings;
  std::optional<nlohmann::json> answer;
  nlohmann::json record;
  // What the record's `kHeadMembers` hold, as counted when the head record was built
  // (`head_members_held_bytes`); unset when nothing counted them, and then the whole
  // record is walked.
  std::optional<std::uint64_t> head_member_bytes;
  bool truncated = false;
  bool completed = false;
  // When the exchange ended (Unix ms): the record's "completedAt".
  std::int64_t completed_ms = 0;
};

// The head record's members that nothing changes once the capture is open: the request
// with its body, the request as normalised, and the upstream side with the body sent.
// What is added while the answer passes goes to other members ("response",
// "clientRawBody", "contextChanges", "error").
inline constexpr std::string_view kHeadMembers[] = {"request", "normalizedRequest", "upstream"};

// What the record's `kHeadMembers` hold (base::json_held_bytes, map nodes and keys
// included), walked while the record is fresh. A body moved into the record as member
// `body` of head member `owner` is taken to hold `body_bytes`, counted before it moved.
std::uint64_t head_members_held_bytes(const nlohmann::json &record, std::string_view owner = {},
                                      std::string_view body = {}, std::uint64_t body_bytes = 0);

// What a finished capture holds in memory, counted against the trace writer's queue
// until its record is written: the record as the request built it (the request's body
// parsed), the assembled answer, the upstream bytes and their timings.
std::size_t finished_capture_bytes(const FinishedCapture &finished);

// The client-facing response of one request; guarded by its own mutex, which is never
// held while a trace store's lock is taken.
struct ResponseCapture {
  struct Queued {
    std::string session_key;
    TraceStoreHandle store;
    FinishedCapture capture;
    // Held until the record is written.
    std::optional<SessionLease> lease;
    // The journal entry written when the client's stream reached its terminal event
    // (journal_client_response_early); 0 until then.
    std::uint64_t journaled = 0;
  };

  std::mutex mutex;
  std::uint16_t status = 0;
  nlohmann::json headers = nlohmann::json::object();
  // The first 32 MiB of the body sent to the client.
  std::string body;
  bool truncated = false;
  bool closed = false;
  bool body_ended = false;
  bool protocol_ended = false;
  // Captures of this request that are still to finalize.
  std::uint64_t pending = 0;
  // Finalized records waiting for the client side, in finalization order.
  std::vector<Queued> queue;
  // The body as the body wrapper last parsed it (a JSON answer, to tell whether it
  // ended), and the body's size then: the record and the tool-wait tracker take it while
  // the body is still that size instead of parsing the body again. With
  // `answer_expected` it is the answer the gateway built and the size that of its text
  // (expect_client_answer), which the body has not reached yet.
  std::optional<nlohmann::json> parsed_body;
  std::size_t parsed_body_size = 0;
  bool answer_expected = false;
  // Kept by the body wrapper that records the client stream.
  bool event_stream = false;
  bool terminal_event_seen = false;
  // The request's tool-wait tracker; the body wrapper takes it out while it uses it.
  std::unique_ptr<trace::ToolWaitTracker> tool_wait;
};

// The capture of one upstream attempt; owned by the request task that opened it, or by
// the relay it hands the capture to as that relay's recorder.
class TraceCapture final : public dialects::UpstreamRecorder {
 public:
  // Binding a response capture counts this capture as pending in it. `head_member_bytes`
  // is what the record's `kHeadMembers` hold when its builder counted them
  // (`head_members_held_bytes`); without it the whole record is walked when it is queued.
  TraceCapture(std::string upstream_dialect, std::string session_key, nlohmann::json record, TraceStoreHandle store,
               std::optional<SessionLease> lease = std::nullopt, std::shared_ptr<ResponseCapture> response = nullptr,
               std::optional<std::uint64_t> head_member_bytes = std::nullopt);
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;
  // Finalizes an unfinished capture as interrupted, then releases the session lease.
  ~TraceCapture() override;

  // Members in `kHeadMembers` may have been counted when the capture opened: they must
  // not grow.
  nlohmann::json &record() override { return record_; }
  void append(std::string_view piece) override { capture_append(*this, piece); }
  void finish(std::optional<nlohmann::json> answer) override { finish_capture(*this, std::move(answer)); }
  void drop() override { drop_trace_capture(*this); }
  const std::string &upstream_body() const { return body_; }
  // The client side this attempt is recorded with; null without one.
  const std::shared_ptr<ResponseCapture> &response_capture() const { return response_; }
  bool truncated() const { return truncated_; }

 private:
  friend void capture_append(TraceCapture &, std::string_view);
  friend void finish_capture(TraceCapture &, std::optional<nlohmann::json>);
  friend void drop_trace_capture(TraceCapture &);
  friend void finalize_trace_record(TraceCapture &, std::optional<nlohmann::json>);

  std::string dialect_;
  std::string session_key_;
  std::string body_;
  // (buffer length after the chunk, ms since the record's start), one per chunk.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_timings_;
  std::optional<SessionLease> lease_;
  nlohmann::json record_;
  std::optional<std::uint64_t> head_member_bytes_;
  TraceStoreHandle store_;
  std::shared_ptr<ResponseCapture> response_;
  bool truncated_ = false;
  bool completed_ = false;
  bool finalized_ = false;
  bool dropped_ = false;
};

// Adds one upstream chunk; a chunk that would take the buffer past 32 MiB is dropped
// whole and marks the capture truncated.
void capture_append(TraceCapture &capture, std::string_view chunk);
// The upstream exchange ended normally: finalizes with the assembled answer, if any,
// and releases what the capture holds.
void finish_capture(TraceCapture &capture, std::optional<nlohmann::json> answer);
// The capture's end of life (also run by its destructor).
void drop_trace_capture(TraceCapture &capture);
// Ends the attempt and hands it on: to the response capture when the request has one,
// else (journaled) to the store's trace writer. Nothing here parses or writes a record.
void finalize_trace_record(TraceCapture &capture, std::optional<nlohmann::json> answer);
// Builds the record of a finished attempt (the upstream side: answer, usage, stream
// events, errors, the client conversion). Runs on the trace writer's thread.
nlohmann::json complete_trace_record(FinishedCapture &finished, const std::filesystem::path &data_root);

// The collected answer the gateway built, handed over before its compact text
// (`text_size` bytes, base::wire_json) is sent as the response's body. Once the body has
// reached that size it is taken to be this value where it would be parsed: for its
// protocol end, for the tool-wait tracker and for the record. A body that grows past
// that size is parsed as any other.
void expect_client_answer(ResponseCapture &part, nlohmann::json answer, std::size_t text_size);
// The client response ended or was dropped. Answers the stores whose writers got the
// request's records (record_client_response).
std::vector<TraceStoreHandle> drop_response_capture(ResponseCapture &part);
// Hands the queued attempts, with the client side, to the trace writer once the
// response is closed and nothing is pending: each is journaled first (when its store
// holds the write lease), so that from then on a kill loses none of them. Answers the
// stores whose writers got them (none while the records still wait).
std::vector<TraceStoreHandle> record_client_response(ResponseCapture &part);
// The client's stream reached its terminal event while its body is still open: when
// nothing is pending, the attempts queued so far are journaled now, with the client side
// as it stands, so that a kill after that event has gone out loses none of them. Their
// records are still built and queued once the response closes (record_client_response),
// from what the client got by then, under these journal entries.
void journal_client_response_early(ResponseCapture &part);
// Queues a job on the store's trace writer without waiting.
void enqueue_record_job(const TraceStoreHandle &store, RecordJob job);
// The job that builds the record of an exchange read back from the journal (its capture
// entry's id, session key and exchange text), for the store's writer; none when the text
// is not an exchange this writer journals.
std::optional<RecordJob> journaled_exchange_job(const TraceStore &store, std::uint64_t capture,
                                                const std::string &session_key, std::string_view exchange);
// Waits (at most `limit`) until the records queued on the store so far are written.
bool flush_trace_records(SharedTraceStore &store, std::chrono::milliseconds limit);

// Stream events of an SSE text: {"event", "data", "json", "timestampMs"} per block.
nlohmann::json trace_stream_events(std::string_view text,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>> &timings);

// The pricing rule of a model from the store's price table. Runs on the request's path:
// it never takes the store's lock, which the trace writer holds across its file work.
nlohmann::json price_lookup(SharedTraceStore &store, std::string_view model);

}  // namespace tessary::trace
