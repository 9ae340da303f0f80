#include "gateway/continuation_publisher.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation_writer.hpp"
#include "dialects/live.hpp"
#include "dialects/sse.hpp"
#include "net/sse_data.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A block that is a whole terminal event of a Responses stream ("response.completed" or
// "response.incomplete"), parsed.
std::optional<json> terminal_event(std::string_view block) {
  if (block.find("response.completed") == std::string_view::npos &&
      block.find("response.incomplete") == std::string_view::npos)
    return std::nullopt;
  std::optional<json> event = base::try_parse_json(net::joined_sse_data_payloads(block));
  if (!event) return std::nullopt;
  const std::string_view type = base::json_text_member(*event, "type");
  if (type != "response.completed" && type != "response.incomplete") return std::nullopt;
  return event;
}

// The "response" object of a "response.completed" event.
std::optional<json> completed_response(json &event) {
  if (base::json_text_member(event, "type") != "response.completed") return std::nullopt;
  const auto response = event.find("response");
  if (response == event.end() || !response->is_object()) return std::nullopt;
  return std::move(*response);
}

class CapturedUpstreamBody final : public net::BodyStream {
 public:
  CapturedUpstreamBody(net::BodyStreamPtr inner, std::unique_ptr<trace::TraceCapture> capture,
                       std::optional<ContinuationTarget> publish, bool event_stream,
                       std::optional<std::uint64_t> content_length)
      : inner_(std::move(inner)),
        capture_(std::move(capture)),
        publish_(std::move(publish)),
        event_stream_(event_stream),
        content_length_(content_length) {}

  boost::asio::awaitable<std::optional<net::BodyChunk>> next() override {
    std::optional<net::BodyChunk> piece = co_await inner_->next();
    if (!piece) {
      end_of_body();
      co_return piece;
    }
    if (!piece->ok()) {
      capture_.reset();  // finalizes as interrupted
      co_return piece;
    }
    observe(**piece);
    delivered_ += (*piece)->size();
    if (content_length_ && delivered_ >= *content_length_) end_of_body();
    co_return piece;
  }

 private:
  void end_of_body() {
    if (ended_) return;
    ended_ = true;
    if (publish_ && !published_ && !event_stream_) try_publish_whole_json();
    if (capture_) capture_->finish(std::move(whole_answer_));
    capture_.reset();
  }

  void observe(std::string_view bytes) {
    if (capture_) capture_->append(bytes);
    if (event_stream_) {
      observe_events(bytes);
      return;
    }
    if (!publish_ || published_) return;
    if (!capture_) own_body_.append(bytes);
    // Only a closing brace can end a JSON object; whether it did, the parse decides.
    std::string_view tail = bytes;
    while (!tail.empty() && is_space(tail.back())) tail.remove_suffix(1);
    if (!tail.empty() && tail.back() == '}') try_publish_whole_json();
  }

  // The terminal event of a Responses stream publishes its continuation and finishes the
  // capture, as the last block of a Messages or Chat Completions stream finishes it: the
  // answer has ended for the client there, and its exchange goes to the journal before
  // that event is passed on (what may follow it is not recorded).
  void observe_events(std::string_view bytes) {
    if (!capture_ && (!publish_ || published_)) return;
    events_.append(bytes);
    while (std::optional<std::string_view> block = events_.next_block()) {
      if (std::optional<json> event = terminal_event(*block)) {
        answer_ended(*event);
        return;
      }
      if (capture_ && dialects::is_final_stream_block(*block)) {
        end_of_body();
        return;
      }
    }
    // A last block that has not closed counts once its JSON is whole, as it does for the
    // client's side of the answer: the body must end with the closing brace.
    if (!capture_ || capture_->truncated() || events_.buffered() == 0) return;
    const std::string &body = capture_->upstream_body();
    const std::string_view rest = std::string_view(body).substr(body.size() - events_.buffered());
    std::string_view visible = rest;
    while (!visible.empty() && is_space(visible.back())) visible.remove_suffix(1);
    if (visible.empty() || visible.back() != '}') return;
    if (std::optional<json> event = terminal_event(rest)) answer_ended(*event);
  }

  void answer_ended(json &terminal) {
    if (publish_ && !published_)
      if (std::optional<json> answer = completed_response(terminal)) publish(*answer);
    end_of_body();
  }

  void try_publish_whole_json() {
    const std::string &text = capture_ ? capture_->upstream_body() : own_body_;
    if (capture_ && capture_->truncated()) return;
    std::optional<json> answer = base::try_parse_json(text);
    if (!answer) return;
    publish(*answer);
    whole_answer_ = std::move(answer);
  }

  void publish(const json &answer) {
    published_ = true;
    if (capture_ && capture_->truncated()) return;
    const json *id = base::json_member(answer, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string &>().empty()) return;
    ContinuationTarget &t = *publish_;
    Result<dialects::PublishOutcome> stored = dialects::publish_continuation(
        t.data_root, t.connection, t.conversation_key, std::move(t.request), answer, t.client_model);
    if (stored.ok()) return;
    dialects::log_continuation_not_stored(stored.error());
    // The capture is still open here: the record shows why a later turn may miss the cache.
    if (capture_) capture_->record()["contextChanges"]["cacheWarning"] = stored.error();
  }

  net::BodyStreamPtr inner_;
  std::unique_ptr<trace::TraceCapture> capture_;
  std::optional<ContinuationTarget> publish_;
  bool event_stream_;
  bool published_ = false;
  dialects::SseBlockCutter events_;
  std::string own_body_;  // the answer so far when no capture keeps it
  std::optional<json> whole_answer_;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t delivered_ = 0;
  bool ended_ = false;
};

}  // namespace

net::BodyStreamPtr capture_upstream_body(net::BodyStreamPtr inner, std::unique_ptr<trace::TraceCapture> capture,
                                         std::optional<ContinuationTarget> publish, bool event_stream,
                                         std::optional<std::uint64_t> content_length) {
  return std::make_unique<CapturedUpstreamBody>(std::move(inner), std::move(capture), std::move(publish), event_stream,
                                                content_length);
}

}  // namespace tessary::gateway
