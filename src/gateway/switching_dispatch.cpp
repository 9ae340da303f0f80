#include "gateway/switching_dispatch.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/account_cooldowns.hpp"
#include "accounts/account_selection.hpp"
#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "gateway/client_session_key.hpp"
#include "gateway/decoded_body.hpp"
#include "gateway/gateway_messages.hpp"
#include "gateway/service_switching.hpp"
#include "gateway/subscription_dispatch.hpp"
#include "net/async_streams.hpp"
#include "net/loopback_http.hpp"
#include "net/sse_data.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The statuses a service may report exhausted quota with.
bool may_report_quota(unsigned status) {
  return status == 400 || status == 402 || status == 403 || status == 429 || status == 503;
}

// Passes an answer on unchanged and blocks its service when the answer reports exhausted
// quota: event by event for an event stream, else once over the whole (kept) body.
class QuotaWatchBody final : public net::BodyStream {
 public:
  QuotaWatchBody(net::BodyStreamPtr inner, bool event_stream, std::shared_ptr<ServiceSwitching> switching,
                 store::Provider service, std::string retry_after)
      : inner_(std::move(inner)),
        event_stream_(event_stream),
        switching_(std::move(switching)),
        service_(std::move(service)),
        retry_after_(std::move(retry_after)) {}

  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    if (!inner_) co_return std::nullopt;
    std::optional<net::BodyChunk> chunk = co_await inner_->next();
    if (!chunk) {
      if (!event_stream_) classify(kept_);
      finish();
      co_return chunk;
    }
    if (!chunk->ok()) {
      finish();
      co_return chunk;
    }
    keep(**chunk);
    co_return chunk;
  }

 private:
  void keep(const std::string &bytes) {
    // Only recent text is kept: a chunk that would pass the limit starts the scan over.
    if (kept_.size() + bytes.size() > kSwitchingScanLimit) {
      kept_.clear();
      return;
    }
    kept_ += bytes;
    if (!event_stream_) return;
    for (;;) {
      const std::size_t plain = kept_.find("\n\n");
      const std::size_t crlf = kept_.find("\n\r\n");
      const std::size_t end = std::min(plain, crlf);
      if (end == std::string::npos) break;
      const std::size_t after = end + (end == plain ? 2 : 3);
      const std::string event = kept_.substr(0, after);
      kept_.erase(0, after);
      net::SseLineReader lines(event);
      while (std::optional<std::string_view> payload = net::next_sse_data_payload(lines)) classify(*payload);
    }
  }

  void classify(std::string_view text) {
    if (blocked_ || text.empty() || !accounts::is_quota_exhausted_error(429, text)) return;
    blocked_ = true;
    switching_->block(service_, retry_after_);
  }

  void finish() {
    inner_.reset();
    kept_.clear();
    kept_.shrink_to_fit();
  }

  net::BodyStreamPtr inner_;
  bool event_stream_;
  std::shared_ptr<ServiceSwitching> switching_;
  store::Provider service_;
  std::string retry_after_;
  std::string kept_;
  bool blocked_ = false;
};

// What one switched request carries through its attempts.
struct Switched {
  std::string client;  // "codex" or "claude"
  std::string body;    // as received, decoded
  std::string requested_model;
  std::string affinity_key;
  RouteTargetPtr primary;
  SwitchingCandidate current;
};

std::string_view client_label(const Switched &s) { return s.client == "claude" ? "anthropic-messages" : "responses"; }

// The conversation part of the affinity key: the client's session key, else the body's
// "metadata" "user_id", else nothing.
std::string conversation_part(const GatewayRequest &request, const json &body, const std::string &client) {
  if (std::optional<std::string> key = client_session_key(request.head, body, client == "codex")) return *key;
  return std::string(base::json_text_member(base::json_member_or_null(body, "metadata"), "user_id"));
}

// The service the conversation starts on: the one it last used while that counts and
// is still offered as a backup, else the client's own route.
SwitchingCandidate starting_service(const ServiceSwitching &switching, const Switched &s) {
  std::optional<std::string> last = switching.affinity(s.affinity_key);
  if (!last || *last == s.primary->provider.id || !switching.listed_and_configured(s.client, *last))
    return {s.primary, std::nullopt};
  std::optional<store::Provider> connection = switching.connection(*last);
  if (!connection) return {s.primary, std::nullopt};
  return {switching.route_for(*connection), switching_model_for_provider(s.client, *connection, s.requested_model)};
}

// A subscription service none of whose accounts has quota left is blocked before it is
// tried.
asio::awaitable<void> block_if_subscription_exhausted(ServiceSwitching &switching, const ForwardingContext &context,
                                                      const store::Provider &service) {
  const std::shared_ptr<SubscriptionRouter> &router = context.shared->router;
  if (service.subscription_account_id.empty() || !router) co_return;
  Result<json> snapshot = co_await router->directory->accounts_snapshot();
  if (!snapshot.ok()) co_return;
  if (accounts::subscription_quota_exhausted(router->stores->policies, *router->routing,
                                             service.subscription_account_id, *snapshot))
    switching.block(service, "");
}

asio::awaitable<GatewayResponse> switch_until_answered(std::shared_ptr<ServiceSwitching> switching, Switched &s,
                                                       const GatewayRequest &request,
                                                       const ForwardingContext &context) {
  bool exhausted = false;  // the current service has just reported exhausted quota
  for (;;) {
    if (!exhausted) co_await block_if_subscription_exhausted(*switching, context, s.current.target->provider);
    if (exhausted || switching->is_blocked(s.current.target->provider)) {
      std::vector<SwitchingCandidate> next =
          switching->candidates(s.client, s.current.target->provider.id, s.requested_model,
                                [&switching](const store::Provider &p) { return !switching->is_blocked(p); });
      if (next.empty()) co_return error_answer(429, client_label(s), kNoBackupLeft);
      s.current = std::move(next.front());
      // The client's own service listed as a backup of another is still reached by its route.
      if (s.current.target->provider.id == s.primary->provider.id) s.current = {s.primary, std::nullopt};
      exhausted = false;
      continue;
    }
    const bool backup = s.current.target != s.primary;
    if (backup && !s.current.model) co_return error_answer(400, client_label(s), kNoBackupModel);

    ForwardingContext attempt = context;
    (s.client == "claude" ? attempt.snapshot.claude : attempt.snapshot.codex) = s.current.target;
    if (backup) attempt.model_override = s.current.model;
    GatewayResponse answer = co_await dispatch_to_subscription(request_with_body(request, s.body), std::move(attempt));
    const std::string retry_after = net::visible_header(answer.headers, "retry-after");

    if (may_report_quota(answer.status) && !request.path().ends_with("/compact")) {
      std::optional<std::string> refusal = std::string();
      if (answer.body) refusal = co_await net::read_body_capped(*answer.body, kSwitchingErrorBodyLimit);
      if (!refusal) co_return error_answer(answer.status, "responses", kUpstreamRefused);
      if (!accounts::is_quota_exhausted_error(static_cast<int>(answer.status), *refusal))
        co_return answer_read_back(answer, std::move(*refusal));
      switching->block(s.current.target->provider, retry_after);
      exhausted = true;
      continue;
    }

    switching->record_affinity(s.affinity_key, s.current.target->provider.id);
    if (answer.body) {
      const bool event_stream =
          base::lower_ascii(net::visible_header(answer.headers, "content-type")).find("text/event-stream") !=
          std::string::npos;
      answer.body = std::make_unique<QuotaWatchBody>(std::move(answer.body), event_stream, switching,
                                                     s.current.target->provider, retry_after);
    }
    co_return answer;
  }
}

// A request service switching may take: read and routed here.
asio::awaitable<GatewayResponse> switchable_dispatch(std::shared_ptr<ServiceSwitching> switching,
                                                     GatewayRequest request, ForwardingContext context) {
  Switched s;
  const std::string_view path = request.path();
  s.client = path.ends_with("/messages") || path.starts_with("/claude-desktop/") ? "claude" : "codex";
  if (!request.header("upgrade").empty() && switching->enabled_for(s.client))
    co_return error_answer(426, "responses", kUseHttpStreaming);
  const bool eligible =
      request.head.method() == http::verb::post && (path.ends_with("/responses") || path.ends_with("/messages"));
  if (!eligible) co_return co_await dispatch_to_subscription(std::move(request), std::move(context));

  auto read = co_await read_decoded_body(request);
  if (auto *refusal = std::get_if<GatewayResponse>(&read)) co_return std::move(*refusal);
  s.body = std::move(std::get<std::string>(read));

  const std::optional<std::string> selected = switching->selected_for(s.client);
  s.primary = s.client == "claude" ? context.snapshot.claude : context.snapshot.codex;
  if (!selected || !switching->enabled_for(s.client) || !s.primary) {
    // One attempt: the request goes on with the body it was read into, without a copy.
    // The stream it was read from lives on until the answer, as it would with a copy.
    net::BodyStreamPtr read_stream = std::move(request.body);
    request.body = std::make_unique<net::MemoryBody>(std::vector<net::BodyChunk>{std::move(s.body)});
    co_return co_await dispatch_to_subscription(std::move(request), std::move(context));
  }

  // Parsed only once switching is on: the forwarding pipeline parses the body for itself.
  const json body = base::try_parse_json(s.body).value_or(json());
  s.requested_model = std::string(base::json_text_member(body, "model"));
  s.affinity_key = switching_affinity_key(s.client, conversation_part(request, body, s.client), *selected);
  s.current = starting_service(*switching, s);
  co_return co_await switch_until_answered(std::move(switching), s, request, context);
}

}  // namespace

// Not a coroutine: a request switching leaves alone goes on without a frame of its own.
asio::awaitable<GatewayResponse> dispatch_with_service_switching(GatewayRequest request, ForwardingContext context) {
  std::shared_ptr<ServiceSwitching> switching = context.snapshot.services->switching;
  // Converted dialects and client-prefixed requests keep their own route.
  if (!switching || request.extensions.origin) return dispatch_to_subscription(std::move(request), std::move(context));
  return switchable_dispatch(std::move(switching), std::move(request), std::move(context));
}

GatewayStage switching_stage(std::shared_ptr<ForwardingShared> shared) {
  // Not a coroutine itself: the dispatch's own frame is the only one this stage adds.
  return [shared](GatewayRequest request, RoutingSnapshot snapshot) -> asio::awaitable<GatewayResponse> {
    return dispatch_with_service_switching(std::move(request),
                                           ForwardingContext{std::move(snapshot), std::nullopt, shared});
  };
}

}  // namespace tessary::gateway
