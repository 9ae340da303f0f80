/*
 * Runs the loop that feeds refresh requests into the queue, from a timer alone or from a timer
 * plus an event stream. Bytes read from a connection go through the reader, which cuts them into
 * events, parses each, stores its id and queues the request it yields. One timer and one last
 * event id live in the outer loop and are passed by reference into each connection attempt, so
 * neither starts over on a reconnect. Waits are bounded by the timer's remaining time or end on
 * the shutdown token, which keeps ticks and shutdown prompt.
 */
#include "catalog/metadata_stream.hpp"

#include <chrono>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/utf8_text.hpp"
#include "catalog/metadata_refresh.hpp"
#include "net/http_client.hpp"
#include "store/state_files.hpp"

namespace tessary::catalog {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Longest wait for the answer head of the push stream: a server that accepts and never
// answers is left and tried again after the reconnect delay.
constexpr std::chrono::seconds kPushHeadTimeout{30};

json full_refresh(const char *reason) {
  return json{{"topics", json::array({"models", "capabilities", "pricing"})}, {"reason", reason}};
}

// The periodic timer: its first tick comes one interval after start.
struct PeriodicTimer {
  std::chrono::milliseconds interval;
  // Initialised from interval, so interval has to stay declared before it.
  Clock::time_point next = Clock::now() + interval;
  // Reports a tick once and rearms. The next tick counts from now rather than from the missed
  // time, so a wait that overran several intervals yields one request and no burst.
  bool due() {
    if (Clock::now() < next) return false;
    next = Clock::now() + interval;
    return true;
  }
  // Never negative, since the result is used as a wait timeout. Rounding down to whole
  // milliseconds can give 0 just before the tick; callers then simply loop and ask due() again.
  std::chrono::milliseconds remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
};

// One connection attempt; the message says why it finished (ignored by the caller).
std::optional<std::string> run_push_connection(const MetadataContext &context, MetadataRequestQueue &queue,
                                               std::string &last_event_id, PeriodicTimer &timer, bool &shut_down) {
  net::HttpRequest request;
  request.url = context.options->push_url;
  request.headers.push_back({"accept", "text/event-stream"});
  // Lets the server resume after the last event seen; without a known id the header is left out.
  if (!last_event_id.empty()) request.headers.push_back({"last-event-id", last_event_id});
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.head_timeout = kPushHeadTimeout;
  const std::stop_token cancel = context.shutdown->token();
  options.cancel = cancel;
  auto exchange = net::HttpExchange::open(request, options);
  if (!exchange.ok()) return "元数据推送未连接";
  if ((*exchange)->status() < 200 || (*exchange)->status() > 299) return "元数据推送 HTTP 失败";
  if (!(*exchange)->header("content-type").starts_with("text/event-stream")) return "元数据推送类型无效";
  // A fresh reader for each connection starts with an empty buffer, so half an event from a broken
  // connection is never joined to bytes of the next one.
  MetadataEventReader reader(context.data_dir, last_event_id, queue, cancel);
  while (true) {
    if (context.shutdown->notified()) {
      shut_down = true;
      return std::nullopt;
    }
    // due() has to come first: it rearms the timer, and the send happens only on a tick. A failed
    // send means the queue closed or shutdown began.
    if (timer.due() && !queue.send(full_refresh("fallback"), cancel)) return "元数据订阅已停止";
    // Returns with the next bytes, at the next tick, or at once on shutdown.
    auto piece = (*exchange)->read(timer.remaining());
    if (piece.kind == net::HttpExchange::Read::waiting) continue;
    if (piece.kind == net::HttpExchange::Read::end) return std::nullopt;
    if (piece.kind == net::HttpExchange::Read::failed) return "元数据推送中断";
    auto finished = reader.feed(piece.bytes);
    // Copied back before the result is checked, so an id taken just before the connection ends is
    // still used for the next attempt.
    last_event_id = reader.last_event_id();
    if (finished) return finished;
  }
}

}  // namespace

// Takes the nearer of the two separators each round, so mixed line endings work. With
// "a\n\nb\r\n\r\nc" the first cut is at 1 and the second at 4, giving "a" and "b", and "c" stays
// in the buffer until its end arrives. A separator split across two chunks is found once both
// halves are there.
std::vector<std::string> cut_metadata_events(std::string &buffer) {
  std::vector<std::string> events;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = buffer.find("\n\n", start);
    const std::size_t crlf = buffer.find("\r\n\r\n", start);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    const bool use_lf = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
    const std::size_t end = use_lf ? lf : crlf;
    events.push_back(buffer.substr(start, end - start));
    start = end + (use_lf ? 2 : 4);
  }
  buffer.erase(0, start);
  return events;
}

std::optional<MetadataEvent> parse_metadata_event(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  MetadataEvent event;
  std::size_t start = 0;
  // Uses <= so that the last line, which has no newline after the cut, is still read; start then
  // becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    // Skips lines without a colon and lines that begin with one, which are comments in server-sent
    // events.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Only one leading space belongs to the syntax; further spaces are part of the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      event.type = std::string(value);
    } else if (field == "id") {
      // An oversized id or one holding a NUL is dropped while the rest of the event still counts.
      // An empty id is accepted and clears the remembered one.
      if (value.size() <= kEventIdLimitBytes && value.find('\0') == std::string_view::npos)
        event.id = std::string(value);
    } else if (field == "data") {
      event.data.emplace_back(value);
    }
  }
  return event;
}

std::optional<json> metadata_push_request(const MetadataEvent &event) {
  if (event.type != "metadata") return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < event.data.size(); ++i) {
    // Several data lines form one JSON text, joined by newlines as the event stream format
    // requires.
    if (i) joined += '\n';
    joined += event.data[i];
  }
  auto data = base::try_parse_json(joined);
  if (!data || !data->is_object()) return std::nullopt;
  json topics = metadata_topic_list(data->value("topics", json()));
  if (topics.empty()) return std::nullopt;
  const json revision = data->value("revision", json());
  // Only a non-negative integer revision is passed on: 7 stays 7, while -1, 7.5 or "7" become null
  // and the request is still made.
  return json{{"topics", std::move(topics)},
              {"revision", revision.is_number_unsigned() ? revision : json()},
              {"reason", "push"}};
}

std::string read_last_event_id(const std::filesystem::path &data_dir) {
  auto text = store::read_state_file(data_dir / kMetadataStreamStateFile);
  if (!text.ok() || !text->has_value()) return "";
  auto document = base::try_parse_json(**text);
  if (!document) return "";
  std::string id = std::string(base::json_text_member(*document, "lastEventId"));
  // An id over the limit counts as none, the same bound the parser applies to incoming ids.
  return id.size() <= kEventIdLimitBytes ? id : "";
}

Status store_last_event_id(const std::filesystem::path &data_dir, const std::string &id) {
  return store::replace_file_atomically(data_dir / kMetadataStreamStateFile,
                                        base::stored_json(json{{"version", 1}, {"lastEventId", id}}));
}

MetadataEventReader::MetadataEventReader(std::filesystem::path data_dir, std::string last_event_id,
                                         MetadataRequestQueue &queue, std::stop_token stop)
    : data_dir_(std::move(data_dir)), last_event_id_(std::move(last_event_id)), queue_(queue), stop_(std::move(stop)) {}

std::optional<std::string> MetadataEventReader::feed(std::string_view chunk) {
  // Checked before appending, so the buffer never exceeds the limit. It bounds the unfinished
  // event plus the new chunk: with 524,000 bytes held, 288 more fit and 289 end the connection.
  if (buffer_.size() + chunk.size() > kEventBufferLimitBytes) return "元数据事件超过上限";
  buffer_.append(chunk);
  for (const auto &text : cut_metadata_events(buffer_)) {
    auto event = parse_metadata_event(text);
    if (!event) continue;
    auto request = metadata_push_request(*event);
    // The id is kept for events that yield no request too, so a resumed stream does not start
    // before them. Events without an id leave the remembered one unchanged.
    if (event->id) {
      last_event_id_ = *event->id;
      auto written = store_last_event_id(data_dir_, last_event_id_);
      if (!written.ok()) return written.error();
    }
    if (request && !queue_.send(std::move(*request), stop_)) return "元数据订阅已停止";
  }
  return std::nullopt;
}

void subscribe_metadata_push(MetadataContext context, std::shared_ptr<MetadataRequestQueue> queue) {
  if (!context.options) return;
  const MetadataEndpointOptions options = *context.options;
  PeriodicTimer timer{options.periodic_interval};
  const std::stop_token cancel = context.shutdown->token();
  if (options.push_url.empty()) {
    while (true) {
      if (context.shutdown->wait_for(timer.remaining())) return;
      // The wait may end slightly before the tick because of the rounding in remaining(); go round
      // again until the timer is due.
      if (!timer.due()) continue;
      if (context.stop && context.stop->load()) return;
      queue->send(full_refresh("periodic"), cancel);  // a closed queue is ignored here
    }
  }
  std::string last_event_id = read_last_event_id(context.data_dir);
  while (!context.stopping()) {
    bool shut_down = false;
    run_push_connection(context, *queue, last_event_id, timer, shut_down);
    if (shut_down) return;
    // Waiting to reconnect; the periodic timer keeps running.
    const auto reconnect_at = Clock::now() + options.reconnect_delay;
    // Each wait ends at the reconnect time or the next tick, whichever is nearer. With 60 s to go
    // and a tick in 20 s, it wakes after 20 s, queues the fallback refresh and waits out the other
    // 40 s.
    while (Clock::now() < reconnect_at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reconnect_at - Clock::now());
      if (context.shutdown->wait_for(std::min(left, timer.remaining()))) return;
      if (timer.due() && !queue->send(full_refresh("fallback"), cancel)) return;
    }
  }
}

}  // namespace tessary::catalog
