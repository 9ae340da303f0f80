#include "trace/writer/trace_record_capture.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "base/utf8_text.hpp"
#include "catalog/retired_models.hpp"
#include "dialects/client_answers.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/normalised_usage.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/stream_parser.hpp"
#include "net/sse_data.hpp"
#include "platform/event_log.hpp"
#include "trace/files/trace_content.hpp"
#include "trace/files/trace_journal.hpp"
#include "trace/record/trace_messages.hpp"
#include "trace/record/trace_pricing.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/record/trace_record_cost.hpp"
#include "trace/record/trace_usage.hpp"
#include "trace/writer/shared_trace_store.hpp"
#include "trace/writer/storage_writer.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

std::int64_t record_started_ms(const json &record) {
  const json &ms = base::json_member_or_null(record, "startedAtMs");
  return ms.is_number_integer() ? ms.get<std::int64_t>() : 0;
}

std::uint64_t elapsed_since(std::int64_t start_ms) {
  std::int64_t now = static_cast<std::int64_t>(base::now_unix_ms());
  return now > start_ms ? static_cast<std::uint64_t>(now - start_ms) : 0;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of("\r\n") == std::string_view::npos; }

std::optional<json> assemble_answer(const std::string &body, const std::string &text, const std::string &dialect,
                                    const json &record) {
  if (auto whole = base::try_parse_json(body)) return whole;
  const json &model = base::json_member_or_null(base::json_member_or_null(record, "request"), "model");
  auto parsed = dialects::parse_upstream_stream(text, dialect, model.is_string() ? model.get<std::string>() : "");
  if (parsed.ok()) return std::move(*parsed);
  return std::nullopt;
}

// The upstream's HTTP status as the record holds it in "upstream"."statusCode" (0 when
// it holds none).
std::int64_t upstream_status(const json &upstream) {
  const json &code = base::json_member_or_null(upstream, "statusCode");
  return code.is_number_integer() ? code.get<std::int64_t>() : 0;
}

void set_errors(json &record, std::int64_t status, bool truncated, bool completed, const std::optional<json> &answer) {
  if (truncated) record["error"] = kRecordBodyTruncated;
  if (completed) {
    if (!answer && status >= 200 && status <= 299) {
      record["error"] = kUpstreamStreamUnfinished;
    }
  } else {
    record["error"] = kRecordUnfinished;
  }
  if (answer) {
    const json &answer_status = base::json_member_or_null(*answer, "status");
    if (answer_status == "failed" || answer_status == "incomplete") record["error"] = kUpstreamAnswerUnfinished;
  }
}

// Tells the retired-models store whether the model answered normally or reported its
// retirement. Only exchanges that ended whole count.
// `request` and `status` are the record's own ("request", upstream status).
void note_retired_model(const std::filesystem::path &data_root, const json &record, const json &request,
                        std::int64_t status, const std::optional<json> &answer, const std::string &dialect) {
  bool ws = base::json_member_or_null(request, "method") == "WS";
  bool normal =
      answer && ((status >= 200 && status <= 299) || ws) && dialects::response_completed_normally(dialect, *answer);
  // The answer and the names are read where they stand, not copied for the call.
  static const json kNoAnswer;
  const json &body = answer ? *answer : kNoAnswer;
  Status recorded = catalog::record_retired_model(
      data_root, base::json_text_member(base::json_member_or_null(record, "provider"), "id"),
      base::json_text_member(record, "catalogIdentity"), base::json_text_member(request, "model"),
      static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status), body, normal);
  if (!recorded.ok()) platform::log_event("Trace retired-model record failed: " + recorded.error());
}

// The client side of the attempt whose answer the client got.
struct ClientSide {
  std::uint16_t status = 0;
  json headers;
  std::string body;
  // The body parsed already, when it was JSON (and the record will show it).
  std::optional<json> parsed_body;
  bool truncated = false;
  bool body_ended = false;
  bool protocol_ended = false;
};

// Fills the record's "response" from what the client got. `body` is the client's body
// parsed (none when it is not JSON); the body's text is taken from `part`.
void add_client_side(json &record, ClientSide &part, std::optional<json> body) {
  json &response = record["response"];
  response["statusCode"] = part.status;
  response["headers"] = std::move(part.headers);
  if (base::is_valid_utf8(part.body))
    response["rawBody"] = std::move(part.body);
  else
    response["rawBody"] = base::utf8_lossy(part.body);
  response["forwardedToClient"] = true;
  response["bodyFormat"] = "wire";
  response["captureBoundary"] = "gateway-http-body";
  response["bodyEnded"] = part.body_ended;
  response["protocolEnded"] = part.protocol_ended;
  bool has_error = record.contains("error") && !record["error"].is_null();
  if (body)
    response["body"] = std::move(*body);
  else if (has_error)
    response.erase("body");
  if (part.truncated) {
    response["bodyTruncated"] = true;
    record["error"] = kClientAnswerTruncated;
  } else if (!part.body_ended && !part.protocol_ended && !has_error) {
    record["error"] = kClientAnswerUnfinished;
  }
}

// The lease of a record on its way to the writer, counted off once the record is
// written (or could not be queued).
std::shared_ptr<void> handed_over(SharedTraceStore &store, std::optional<SessionLease> &lease) {
  if (!lease) return nullptr;
  std::vector<std::string> names{lease->hand_over()};
  lease.reset();
  return std::make_shared<HandedOverLeases>(store, std::move(names));
}

// The store's price table as the job's build reads it. The job holds no handle of the
// store (its writer may drop the job last), only its table slot: a job is built only by
// its store's writer, while the store lives.
const PriceTableSlot *price_slot_of(const TraceStoreHandle &store) { return &store->store.prices; }

// The job's one record, built: a full one leaves with the work that reads nothing but
// itself done, on the thread that built it.
std::vector<ReadyRecord> ready_record(std::string key, json record, const PriceTableSlot &prices) {
  std::vector<ReadyRecord> out;
  out.push_back({std::move(key), std::move(record), std::nullopt});
  prepare_ready_record(out.back(), prices);
  return out;
}

bool is_head_member(std::string_view name) {
  return std::find(std::begin(kHeadMembers), std::end(kHeadMembers), name) != std::end(kHeadMembers);
}

// What the record holds: its other members are walked, the head members taken as
// counted when the capture opened.
std::uint64_t record_held_bytes(const json &record, std::optional<std::uint64_t> head_member_bytes) {
  if (!head_member_bytes || !record.is_object()) return base::json_held_bytes(record);
  std::uint64_t held = base::json_object_held_bytes() + *head_member_bytes;
  for (const auto &[key, member] : record.get_ref<const json::object_t &>())
    if (!is_head_member(key)) held += base::json_member_held_bytes(key, member);
  return held;
}

// A superseded attempt keeps its answer as "attemptResponse".
void mark_superseded(json &record) {
  record["attemptResponse"] = std::move(record["response"]);
  record["response"] = {
      {"forwardedToClient", false}, {"rawBody", ""}, {"statusCode", nullptr}, {"headers", json::object()}};
}

// What an attempt was to its request: alone (no client side recorded), the one whose
// answer the client got, or one superseded by a later attempt.
enum class ExchangeRole : std::uint8_t { alone = 0, answered = 1, superseded = 2 };

// The format of an exchange as journaled (a capture entry's exchange text): a format
// byte, the role, the upstream dialect and bytes, the chunk timings (their number, then
// each length and time), whether the assembled answer follows (then its JSON text), the
// record as the request built it (JSON text), the flags (1 truncated, 2 completed) and
// the completion time; the one that answered then adds the client side: its status,
// headers (JSON text), body and flags (1 truncated, 2 body ended, 4 protocol ended).
constexpr char kExchangeFormat = 1;

// An exchange's journal text in pieces: the fields made here gathered in one string, the
// long texts (the bodies, the record's long strings) read where they stand. A traced body
// is already held several times over; its journal entry is written from these pieces
// instead of from one more copy of the whole exchange.
class ExchangeText {
 public:
  void byte(char value) { glue_.push_back(value); }
  void number(std::uint64_t value) { put_journal_number(glue_, value); }
  void raw(std::string_view bytes) {
    if (bytes.size() < kLongText) {
      glue_.append(bytes);
      return;
    }
    long_.push_back({glue_.size(), bytes});
  }
  void text(std::string_view text) {
    number(text.size());
    raw(text);
  }
  // A text made for the entry, kept until it is written.
  void made(std::string bytes) {
    if (bytes.size() < kLongText)
      glue_.append(bytes);
    else
      raw(made_.emplace_back(std::move(bytes)));
  }
  // A text whose length goes before it once it is written (`end_text`).
  struct TextMark {
    std::size_t glue = 0;
    std::size_t long_count = 0;
  };
  TextMark begin_text() {
    TextMark mark{glue_.size(), long_.size()};
    number(0);
    return mark;
  }
  void end_text(TextMark mark) {
    std::uint64_t length = glue_.size() - mark.glue - 8;
    for (std::size_t i = mark.long_count; i < long_.size(); ++i) length += long_[i].second.size();
    for (int i = 0; i < 8; ++i) glue_[mark.glue + i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
  }
  // The pieces in order; valid while this lives and is not written to.
  std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (const auto &[glue_end, bytes] : long_) {
      if (glue_end > at) out.push_back(std::string_view(glue_).substr(at, glue_end - at));
      out.push_back(bytes);
      at = glue_end;
    }
    if (glue_.size() > at) out.push_back(std::string_view(glue_).substr(at));
    return out;
  }

 private:
  // Texts shorter than this are copied into the fields.
  static constexpr std::size_t kLongText = 4096;
  std::string glue_;
  // Each long text, after the fields gathered up to then.
  std::vector<std::pair<std::size_t, std::string_view>> long_;
  std::deque<std::string> made_;
};

// Text JSON writes between quotes as it stands: valid UTF-8 with no control byte, quote
// or backslash.
bool is_plain_json_text(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  return base::is_valid_utf8(text);
}

void put_wire_json_string(ExchangeText &out, std::string_view text) {
  if (!is_plain_json_text(text)) {
    out.made(base::wire_json_string(text));
    return;
  }
  out.byte('"');
  out.raw(text);
  out.byte('"');
}

// The compact text of `value` (wire_json's), written in pieces: a long string that needs
// no escape is read where it stands, so the record's copies of a body are not made again.
void put_wire_json(ExchangeText &out, const json &value) {
  if (value.is_object()) {
    out.byte('{');
    bool first = true;
    for (const auto &[key, member] : value.get_ref<const json::object_t &>()) {
      if (!first) out.byte(',');
      first = false;
      put_wire_json_string(out, key);
      out.byte(':');
      put_wire_json(out, member);
    }
    out.byte('}');
  } else if (value.is_array()) {
    out.byte('[');
    bool first = true;
    for (const json &item : value.get_ref<const json::array_t &>()) {
      if (!first) out.byte(',');
      first = false;
      put_wire_json(out, item);
    }
    out.byte(']');
  } else if (const std::string *text = value.get_ptr<const std::string *>()) {
    put_wire_json_string(out, *text);
  } else {
    out.made(base::wire_json(value));
  }
}

void write_exchange(ExchangeText &out, const FinishedCapture &finished, ExchangeRole role, const ClientSide *client) {
  out.byte(kExchangeFormat);
  out.byte(static_cast<char>(role));
  out.text(finished.dialect);
  out.text(finished.body);
  out.number(finished.chunk_timings.size());
  for (const auto &[length, at] : finished.chunk_timings) {
    out.number(length);
    out.number(at);
  }
  out.number(finished.answer ? 1 : 0);
  if (finished.answer) {
    const ExchangeText::TextMark answer = out.begin_text();
    put_wire_json(out, *finished.answer);
    out.end_text(answer);
  }
  const ExchangeText::TextMark record = out.begin_text();
  put_wire_json(out, finished.record);
  out.end_text(record);
  out.number((finished.truncated ? 1 : 0) | (finished.completed ? 2 : 0));
  out.number(static_cast<std::uint64_t>(finished.completed_ms));
  if (role != ExchangeRole::answered || client == nullptr) return;
  out.number(client->status);
  const ExchangeText::TextMark headers = out.begin_text();
  put_wire_json(out, client->headers);
  out.end_text(headers);
  out.text(client->body);
  out.number((client->truncated ? 1 : 0) | (client->body_ended ? 2 : 0) | (client->protocol_ended ? 4 : 0));
}

// An exchange read back from the journal; none when its text is not one this writer
// made (the journal is a file like any other, and its checksum only tells it whole).
struct ReadExchange {
  ExchangeRole role = ExchangeRole::alone;
  FinishedCapture finished;
  std::shared_ptr<ClientSide> client;
};

std::optional<ReadExchange> read_exchange(std::string_view text) {
  if (text.size() < 2 || text[0] != kExchangeFormat) return std::nullopt;
  const auto role = static_cast<ExchangeRole>(text[1]);
  if (role != ExchangeRole::alone && role != ExchangeRole::answered && role != ExchangeRole::superseded)
    return std::nullopt;
  JournalFieldReader fields(text.substr(2));
  ReadExchange out;
  out.role = role;
  FinishedCapture &finished = out.finished;
  auto dialect = fields.text();
  auto body = fields.text();
  auto timings = fields.number();
  if (!dialect || !body || !timings || *timings > text.size() / 16) return std::nullopt;
  finished.dialect = std::move(*dialect);
  finished.body = std::move(*body);
  finished.chunk_timings.reserve(*timings);
  for (std::uint64_t i = 0; i < *timings; ++i) {
    auto length = fields.number();
    auto at = fields.number();
    if (!length || !at) return std::nullopt;
    finished.chunk_timings.emplace_back(*length, *at);
  }
  auto has_answer = fields.number();
  if (!has_answer) return std::nullopt;
  if (*has_answer != 0) {
    auto answer = fields.text();
    if (!answer) return std::nullopt;
    finished.answer = base::try_parse_json(*answer);
    if (!finished.answer) return std::nullopt;
  }
  auto record = fields.text();
  auto flags = fields.number();
  auto completed_ms = fields.number();
  if (!record || !flags || !completed_ms) return std::nullopt;
  auto parsed = base::try_parse_json(*record);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  finished.record = std::move(*parsed);
  finished.truncated = (*flags & 1) != 0;
  finished.completed = (*flags & 2) != 0;
  finished.completed_ms = static_cast<std::int64_t>(*completed_ms);
  if (role == ExchangeRole::answered) {
    auto status = fields.number();
    auto headers = fields.text();
    auto client_body = fields.text();
    auto client_flags = fields.number();
    if (!status || *status > 0xFFFF || !headers || !client_body || !client_flags) return std::nullopt;
    auto client = std::make_shared<ClientSide>();
    client->status = static_cast<std::uint16_t>(*status);
    auto parsed_headers = base::try_parse_json(*headers);
    client->headers = parsed_headers && parsed_headers->is_object() ? std::move(*parsed_headers) : json::object();
    client->body = std::move(*client_body);
    client->truncated = (*client_flags & 1) != 0;
    client->body_ended = (*client_flags & 2) != 0;
    client->protocol_ended = (*client_flags & 4) != 0;
    out.client = std::move(client);
  }
  if (!fields.done()) return std::nullopt;
  return out;
}

// Journals and queues an attempt recorded without a client side (below).
void queue_exchange_alone(const TraceStoreHandle &store, std::string key, FinishedCapture finished,
                          std::optional<SessionLease> &lease);

}  // namespace

TraceCapture::TraceCapture(std::string upstream_dialect, std::string session_key, json record, TraceStoreHandle store,
                           std::optional<SessionLease> lease, std::shared_ptr<ResponseCapture> response,
                           std::optional<std::uint64_t> head_member_bytes)
    : dialect_(std::move(upstream_dialect)),
      session_key_(std::move(session_key)),
      lease_(std::move(lease)),
      record_(std::move(record)),
      head_member_bytes_(head_member_bytes),
      store_(std::move(store)),
      response_(std::move(response)) {
  if (response_) {
    std::lock_guard lock(response_->mutex);
    ++response_->pending;
  }
}

TraceCapture::~TraceCapture() { drop_trace_capture(*this); }

void capture_append(TraceCapture &capture, std::string_view chunk) {
  if (capture.body_.size() + chunk.size() > kCaptureLimit) {
    capture.truncated_ = true;
    return;
  }
  capture.body_.append(chunk);
  capture.chunk_timings_.emplace_back(capture.body_.size(), elapsed_since(record_started_ms(capture.record_)));
}

void finish_capture(TraceCapture &capture, std::optional<json> answer) {
  if (capture.finalized_) return;
  capture.completed_ = true;
  finalize_trace_record(capture, std::move(answer));
  drop_trace_capture(capture);
}

void drop_trace_capture(TraceCapture &capture) {
  if (capture.dropped_) return;
  if (!capture.finalized_) finalize_trace_record(capture, std::nullopt);
  capture.dropped_ = true;
  if (capture.lease_) release_session_lease(*capture.lease_);
  capture.lease_.reset();
  std::string().swap(capture.body_);
  capture.chunk_timings_.clear();
  capture.chunk_timings_.shrink_to_fit();
}

json trace_stream_events(std::string_view text, const std::vector<std::pair<std::uint64_t, std::uint64_t>> &timings) {
  json events = json::array();
  std::size_t position = 0;
  std::size_t timing_index = 0;
  std::string block;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    position = next;
    pos = next;
    if (!is_blank_line(line)) {
      block.append(line);
      continue;
    }
    if (block.empty()) continue;
    std::string data = net::joined_sse_data_payloads(block);
    if (!data.empty()) {
      json timestamp = nullptr;
      for (std::size_t i = timing_index; i < timings.size(); ++i) {
        if (timings[i].first >= position) {
          timestamp = timings[i].second;
          timing_index = i;
          break;
        }
      }
      json name = nullptr;
      net::SseLineReader lines(block);
      while (auto next_line = lines.next_line()) {
        if (!next_line->starts_with("event:")) continue;
        std::string_view value = next_line->substr(6);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r");
        name = first == std::string_view::npos ? std::string() : std::string(value.substr(first, last - first + 1));
        break;
      }
      events.push_back({{"event", name},
                        {"data", data},
                        {"json", base::try_parse_json(data).value_or(json())},
                        {"timestampMs", timestamp}});
    }
    block.clear();
  }
  return events;
}

void finalize_trace_record(TraceCapture &capture, std::optional<json> given) {
  if (capture.finalized_) return;
  capture.finalized_ = true;
  json &record = capture.record_;
  if (base::json_member_or_null(base::json_member_or_null(base::json_member_or_null(record, "request"), "body"),
                                "generate") == false) {
    // A WebSocket warm-up that generates nothing leaves no record; its response
    // capture no longer waits for it.
    if (capture.response_) {
      {
        std::lock_guard lock(capture.response_->mutex);
        if (capture.response_->pending > 0) --capture.response_->pending;
      }
      record_client_response(*capture.response_);
    }
    return;
  }
  FinishedCapture finished{std::move(capture.dialect_),
                           std::move(capture.body_),
                           std::move(capture.chunk_timings_),
                           std::move(given),
                           std::move(record),
                           capture.head_member_bytes_,
                           capture.truncated_,
                           capture.completed_,
                           static_cast<std::int64_t>(base::now_unix_ms())};
  // The lease lives until the record is written.
  std::optional<SessionLease> lease = std::move(capture.lease_);
  capture.lease_.reset();
  if (capture.response_) {
    {
      std::lock_guard lock(capture.response_->mutex);
      capture.response_->queue.push_back({capture.session_key_, capture.store_, std::move(finished), std::move(lease)});
      if (capture.response_->pending > 0) --capture.response_->pending;
    }
    record_client_response(*capture.response_);
    return;
  }
  if (!capture.store_) return;
  queue_exchange_alone(capture.store_, capture.session_key_, std::move(finished), lease);
}

std::uint64_t head_members_held_bytes(const json &record, std::string_view owner, std::string_view body,
                                      std::uint64_t body_bytes) {
  std::uint64_t held = 0;
  if (!record.is_object()) return held;
  for (std::string_view name : kHeadMembers) {
    auto member = record.find(name);
    if (member == record.end()) continue;
    if (name != owner || !member->is_object() || !member->contains(body)) {
      held += base::json_member_held_bytes(member.key(), *member);
      continue;
    }
    // The owner's node and members, with the moved body's node and key but not its tree.
    held += base::json_member_held_bytes(member.key(), json()) + base::json_object_held_bytes() + body_bytes;
    for (const auto &[key, value] : member->get_ref<const json::object_t &>())
      held += key == body ? base::json_member_held_bytes(key, json()) : base::json_member_held_bytes(key, value);
  }
  return held;
}

std::size_t finished_capture_bytes(const FinishedCapture &finished) {
  std::uint64_t held = sizeof(FinishedCapture) + finished.body.capacity() + finished.dialect.capacity() +
                       finished.chunk_timings.capacity() * sizeof(finished.chunk_timings[0]) +
                       record_held_bytes(finished.record, finished.head_member_bytes);
  if (finished.answer) held += base::json_held_bytes(*finished.answer);
  return static_cast<std::size_t>(held);
}

namespace {

// What the client side will put in the record's "response" in place of the upstream's:
// those are not copied into it first.
struct ClientReplacement {
  bool raw_body = false;
  bool body = false;
};

json build_trace_record(FinishedCapture &finished, const std::filesystem::path &data_root, ClientReplacement replaced) {
  json record = std::move(finished.record);
  const std::int64_t now = finished.completed_ms;
  record["completedAt"] = base::unix_ms_to_rfc3339(now);
  // Valid text is taken as it is; the bytes are parsed the same either way.
  const bool valid_text = base::is_valid_utf8(finished.body);
  std::string text = valid_text ? std::move(finished.body) : base::utf8_lossy(finished.body);
  const std::string &bytes = valid_text ? text : finished.body;
  std::optional<json> answer =
      finished.answer ? std::move(finished.answer) : assemble_answer(bytes, text, finished.dialect, record);
  // Looked up once for what follows: members found stay where they are while others are
  // added, and neither is replaced before the last read below.
  const json &request = base::json_member_or_null(record, "request");
  const json &upstream = base::json_member_or_null(record, "upstream");
  const std::int64_t status = upstream_status(upstream);
  if (finished.completed && !finished.truncated && !data_root.empty())
    note_retired_model(data_root, record, request, status, answer, finished.dialect);

  json usage;
  if (answer) {
    usage = extract_record_usage(*answer, finished.dialect, request, upstream);
  } else {
    usage = dialects::extract_usage_default(nullptr, finished.dialect);
  }
  record["usage"] = std::move(usage);
  // A lean record keeps no more than its usage: the stream, bodies and errors would be
  // thrown away when it is written.
  if (is_lean_record(record)) {
    record.erase("clientRawBody");
    record.erase("response");
    return record;
  }
  std::int64_t start = record_started_ms(record);
  record["durationMs"] = now > start ? now - start : 0;
  set_errors(record, status, finished.truncated, finished.completed, answer);

  record["sse"] = {{"events", trace_stream_events(text, finished.chunk_timings)},
                   {"timingBasis", "relative-upstream-chunk-receipt"}};
  std::string().swap(finished.body);
  const json &client_protocol =
      base::json_member_or_null(base::json_member_or_null(record, "contextChanges"), "clientProtocol");
  const bool converted = client_protocol == "chat-completions" || client_protocol == "gemini";
  // The conversion for such a client reads the upstream's answer from "response".
  if (converted) replaced = ClientReplacement{};
  json &upstream_part = record["upstream"];
  auto client_raw = record.find("clientRawBody");
  if (client_raw != record.end()) {
    if (!replaced.raw_body) record["response"]["rawBody"] = std::move(*client_raw);
    record.erase(client_raw);
    upstream_part["rawBody"] = std::move(text);
  } else {
    if (!replaced.raw_body) record["response"]["rawBody"] = text;
    upstream_part["rawBody"] = std::move(text);
  }
  if (answer) {
    json evidence = json::object();
    evidence["protocol"] = finished.dialect;
    evidence["raw"] = base::json_member_or_null(*answer, "usage");
    json &evidences = record["usageEvidence"];
    evidences = json::object();
    evidences["upstream"] = std::move(evidence);
    if (!replaced.body) {
      json &response = record["response"];
      if (!response.contains("body")) response["body"] = *answer;
    }
    upstream_part["body"] = std::move(*answer);
  }
  if (converted) {
    json &response = record["response"];
    if (base::json_member_or_null(base::json_member_or_null(response, "body"), "object") == "response") {
      record["intermediateResponse"] = {{"protocol", "responses"},
                                        {"body", response["body"]},
                                        {"rawBody", base::json_member_or_null(response, "rawBody")}};
      response["body"] = dialects::convert_response_for_client(response["body"], client_protocol.get<std::string>());
      response["rawBody"] = nullptr;
      response["bodyFormat"] = "assembled";
    }
    response["protocol"] = client_protocol;
  }
  return record;
}

}  // namespace

json complete_trace_record(FinishedCapture &finished, const std::filesystem::path &data_root) {
  return build_trace_record(finished, data_root, ClientReplacement{});
}

namespace {

// The record of one attempt, on the writer's thread: `client` is the client side of the
// attempt that answered (none for the others).
std::vector<ReadyRecord> build_exchange_record(FinishedCapture &finished, ExchangeRole role, ClientSide *client,
                                               std::string key, const std::filesystem::path &data_root,
                                               const PriceTableSlot &prices) {
  if (role == ExchangeRole::superseded) {
    json record = build_trace_record(finished, data_root, ClientReplacement{});
    if (!is_lean_record(record)) mark_superseded(record);
    return ready_record(std::move(key), std::move(record), prices);
  }
  if (role != ExchangeRole::answered || client == nullptr)
    return ready_record(std::move(key), build_trace_record(finished, data_root, ClientReplacement{}), prices);
  // The client's text and (when it is JSON) body replace the upstream's in the record's
  // "response".
  std::optional<json> client_body;
  ClientReplacement replaced;
  if (!is_lean_record(finished.record)) {
    client_body = client->parsed_body ? std::move(client->parsed_body) : base::try_parse_json(client->body);
    replaced = ClientReplacement{true, client_body.has_value()};
  }
  json record = build_trace_record(finished, data_root, replaced);
  // Nothing of the client side is in a usage summary.
  if (!is_lean_record(record)) add_client_side(record, *client, std::move(client_body));
  return ready_record(std::move(key), std::move(record), prices);
}

// One attempt on its way to the writer: its job, and what the journal gets of it.
struct ExchangeJob {
  RecordJob job;
  std::shared_ptr<FinishedCapture> finished;
  ExchangeRole role = ExchangeRole::alone;
  std::shared_ptr<ClientSide> client;
};

ExchangeJob exchange_job(const TraceStoreHandle &store, std::string key, FinishedCapture capture,
                         std::optional<SessionLease> &lease, ExchangeRole role, std::shared_ptr<ClientSide> client,
                         std::size_t client_bytes) {
  ExchangeJob out;
  out.role = role;
  out.client = role == ExchangeRole::answered ? std::move(client) : nullptr;
  out.job.bytes = finished_capture_bytes(capture) + (out.client ? client_bytes : 0);
  out.job.session_key = key;
  out.job.keep = handed_over(*store, lease);
  out.finished = std::make_shared<FinishedCapture>(std::move(capture));
  // The job holds no handle of the store: the store's writer may drop it last.
  out.job.build = [finished = out.finished, role, client = out.client, key = std::move(key),
                   data_root = store->store.data_root, prices = price_slot_of(store)] {
    return build_exchange_record(*finished, role, client.get(), key, data_root, *prices);
  };
  return out;
}

// An exchange on its way to the journal.
struct ExchangeToJournal {
  const FinishedCapture *finished = nullptr;
  ExchangeRole role = ExchangeRole::alone;
  const ClientSide *client = nullptr;
  const std::string *session_key = nullptr;
};

// Journals the exchanges in one append (the entries' own fields, then each exchange's
// pieces). Answers their entries' ids in order; none when the journal is closed (the
// store holds no write lease) or the append failed.
std::vector<std::uint64_t> journal_exchanges(TraceJournal &journal, const std::vector<ExchangeToJournal> &exchanges) {
  if (exchanges.empty() || !journal.is_open()) return {};
  std::deque<std::string> heads;
  std::deque<ExchangeText> texts;
  std::vector<std::string_view> framed;
  std::vector<std::uint64_t> ids;
  ids.reserve(exchanges.size());
  for (const ExchangeToJournal &exchange : exchanges) {
    const std::uint64_t id = journal.new_capture_id();
    write_exchange(texts.emplace_back(), *exchange.finished, exchange.role, exchange.client);
    const std::vector<std::string_view> pieces = texts.back().pieces();
    append_capture_entry_head(heads.emplace_back(), id, *exchange.session_key, pieces);
    framed.push_back(heads.back());
    framed.insert(framed.end(), pieces.begin(), pieces.end());
    ids.push_back(id);
  }
  if (!journal.append_captures(ids, framed)) return {};
  return ids;
}

// Journals the attempts not journaled yet in one append, before their jobs are queued
// (each then carries its exchange's id), then queues them on the store's writer: from
// here a kill loses none of them. Without the store's journal open they are queued
// unjournaled.
void journal_and_queue(const TraceStoreHandle &store, std::vector<ExchangeJob> &exchanges) {
  std::vector<ExchangeToJournal> unjournaled;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const ExchangeJob &exchange = exchanges[i];
    if (exchange.job.capture != 0) continue;
    unjournaled.push_back({exchange.finished.get(), exchange.role, exchange.client.get(), &exchange.job.session_key});
    positions.push_back(i);
  }
  const std::vector<std::uint64_t> ids = journal_exchanges(store->store.journal, unjournaled);
  for (std::size_t i = 0; i < ids.size(); ++i) exchanges[positions[i]].job.capture = ids[i];
  for (ExchangeJob &exchange : exchanges) enqueue_record_job(store, std::move(exchange.job));
}

// The stores the queued attempts go to, each once, in the order they first come.
std::vector<TraceStoreHandle> stores_of(const std::vector<ResponseCapture::Queued> &queue) {
  std::vector<TraceStoreHandle> stores;
  for (const ResponseCapture::Queued &queued : queue)
    if (queued.store && std::find(stores.begin(), stores.end(), queued.store) == stores.end())
      stores.push_back(queued.store);
  return stores;
}

void queue_exchange_alone(const TraceStoreHandle &store, std::string key, FinishedCapture finished,
                          std::optional<SessionLease> &lease) {
  std::vector<ExchangeJob> exchanges;
  exchanges.push_back(exchange_job(store, std::move(key), std::move(finished), lease, ExchangeRole::alone, nullptr, 0));
  journal_and_queue(store, exchanges);
}

}  // namespace

void expect_client_answer(ResponseCapture &part, json answer, std::size_t text_size) {
  std::lock_guard lock(part.mutex);
  part.parsed_body = std::move(answer);
  part.parsed_body_size = text_size;
  part.answer_expected = true;
}

std::vector<TraceStoreHandle> drop_response_capture(ResponseCapture &part) {
  {
    std::lock_guard lock(part.mutex);
    part.closed = true;
  }
  return record_client_response(part);
}

std::vector<TraceStoreHandle> record_client_response(ResponseCapture &part) {
  std::vector<ResponseCapture::Queued> queue;
  auto client = std::make_shared<ClientSide>();
  {
    std::lock_guard lock(part.mutex);
    if (!part.closed || part.pending != 0) return {};
    queue.swap(part.queue);
    if (queue.empty()) return {};
    client->status = part.status;
    client->headers = part.headers;
    // Nothing writes to the body once the response closed.
    client->body = std::move(part.body);
    // A lean record keeps nothing of the client side.
    if (part.parsed_body && !part.answer_expected && part.parsed_body_size == client->body.size() &&
        !is_lean_record(queue.back().capture.record))
      client->parsed_body = std::move(part.parsed_body);
    client->truncated = part.truncated;
    client->body_ended = part.body_ended;
    client->protocol_ended = part.protocol_ended;
  }
  // The client side goes with the record that answered: its body and headers.
  const std::size_t client_bytes = sizeof(ClientSide) + client->body.capacity() +
                                   base::json_held_bytes(client->headers) +
                                   (client->parsed_body ? base::json_held_bytes(*client->parsed_body) : 0);
  // The attempts go to their stores' writers, each store's in one journal append.
  const std::vector<TraceStoreHandle> stores = stores_of(queue);
  for (const TraceStoreHandle &store : stores) {
    std::vector<ExchangeJob> exchanges;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      ResponseCapture::Queued &queued = queue[i];
      if (queued.store != store) continue;
      const ExchangeRole role = i + 1 == queue.size() ? ExchangeRole::answered : ExchangeRole::superseded;
      exchanges.push_back(
          exchange_job(store, queued.session_key, std::move(queued.capture), queued.lease, role, client, client_bytes));
      exchanges.back().job.capture = queued.journaled;
    }
    journal_and_queue(store, exchanges);
  }
  return stores;
}

void journal_client_response_early(ResponseCapture &part) {
  std::lock_guard lock(part.mutex);
  if (part.closed || part.pending != 0 || part.queue.empty()) return;
  // The client side as it stands; its body is lent to the entry and given back.
  ClientSide client;
  client.status = part.status;
  client.headers = part.headers;
  client.truncated = part.truncated;
  client.body_ended = part.body_ended;
  client.protocol_ended = part.protocol_ended;
  struct LentBody {
    std::string &owner;
    std::string &borrower;
    LentBody(std::string &o, std::string &b) : owner(o), borrower(b) { borrower.swap(owner); }
    ~LentBody() { owner.swap(borrower); }
  } lent{part.body, client.body};
  std::vector<ResponseCapture::Queued> &queue = part.queue;
  const std::vector<TraceStoreHandle> stores = stores_of(queue);
  for (const TraceStoreHandle &store : stores) {
    std::vector<ExchangeToJournal> exchanges;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (queue[i].store != store || queue[i].journaled != 0) continue;
      const ExchangeRole role = i + 1 == queue.size() ? ExchangeRole::answered : ExchangeRole::superseded;
      exchanges.push_back(
          {&queue[i].capture, role, role == ExchangeRole::answered ? &client : nullptr, &queue[i].session_key});
      positions.push_back(i);
    }
    const std::vector<std::uint64_t> ids = journal_exchanges(store->store.journal, exchanges);
    for (std::size_t i = 0; i < ids.size(); ++i) queue[positions[i]].journaled = ids[i];
  }
}

void enqueue_record_job(const TraceStoreHandle &store, RecordJob job) {
  if (store) store->record_writer.enqueue(std::move(job));
}

std::optional<RecordJob> journaled_exchange_job(const TraceStore &store, std::uint64_t capture,
                                                const std::string &session_key, std::string_view exchange) {
  std::optional<ReadExchange> read = read_exchange(exchange);
  if (!read) return std::nullopt;
  RecordJob job;
  job.capture = capture;
  job.session_key = session_key;
  job.bytes =
      finished_capture_bytes(read->finished) +
      (read->client ? sizeof(ClientSide) + read->client->body.capacity() + base::json_held_bytes(read->client->headers)
                    : 0);
  auto finished = std::make_shared<FinishedCapture>(std::move(read->finished));
  job.build = [finished, role = read->role, client = std::move(read->client), key = session_key,
               data_root = store.data_root, prices = &store.prices] {
    return build_exchange_record(*finished, role, client.get(), key, data_root, *prices);
  };
  return job;
}

bool flush_trace_records(SharedTraceStore &store, std::chrono::milliseconds limit) {
  return store.record_writer.flush(limit);
}

json price_lookup(SharedTraceStore &store, std::string_view model) {
  const SharedPriceTable table = store.store.prices.current();
  const json *rule = table->rule_for(model);
  return rule ? *rule : json(nullptr);
}

}  // namespace tessary::trace
