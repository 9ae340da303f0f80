#include "gateway/continuation_publisher.hpp"

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/continuation_writer.hpp"
#include "dialects/live.hpp"
#include "net/sse_data.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The "response" object of a block that is a whole "response.completed" event.
std::optional<json> completed_response(std::string_view block) {
  if (block.find("response.completed") == std::string_view::npos) return std::nullopt;
  std::optional<json> event = base::try_parse_json(net::joined_sse_data_payloads(block));
  if (!event || base::json_text_member(*event, "type") != "response.completed") return std::nullopt;
  const auto response = event->find("response");
  if (response == event->end() || !response->is_object()) return std::nullopt;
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
    if (!publish_ || published_) return;
    if (event_stream_) {
      events_.append(bytes);
      while (std::optional<std::string_view> block = events_.next_block()) {
        if (std::optional<json> answer = completed_response(*block)) {
          publish(*answer);
          return;
        }
      }
      return;
    }
    if (!capture_) own_body_.append(bytes);
    // Only a closing brace can end a JSON object; whether it did, the parse decides.
    std::string_view tail = bytes;
    while (!tail.empty() && is_space(tail.back())) tail.remove_suffix(1);
    if (!tail.empty() && tail.back() == '}') try_publish_whole_json();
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
