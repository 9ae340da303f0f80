#pragma once
// The tool-wait tracker of one exchange (one turn on a WebSocket). It is created with
// the request, settles the waiting entries that the request answers, and learns from
// the answer, event by event or as a whole body, whether the client must now run
// tools: the exchange counts as waiting from the first sign of a tool call, and its
// finished answer leaves its calls in the gateway's pending map.
//
// Protocol labels name the answer's dialect as the client receives it: "responses",
// "anthropic-messages", "chat-completions" or "gemini".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/request_activity.hpp"
#include "gateway/routing_snapshot.hpp"
#include "trace/writer/tool_wait.hpp"

namespace tessary::gateway {

class GatewayToolWaitTracker final : public trace::ToolWaitTracker {
 public:
  // `prototype` is the exchange's entry without calls.
  GatewayToolWaitTracker(std::string protocol, std::shared_ptr<RequestActivity> activity, std::uint64_t request_number,
                         PendingToolWait prototype, bool untracked);
  // An exchange that ends registered but without a recorded answer (a client that went
  // away, a cut stream, an upstream failure) leaves nothing waiting.
  ~GatewayToolWaitTracker() override;

  void observe_stream_event(const nlohmann::json &event, std::string_view body_so_far) override;
  void observe_response_body(std::string_view body, const nlohmann::json *answer, bool truncated) override;
  // Once per tracker: the exchange counts as waiting while its answer runs.
  void register_tool_wait() override;

  // For a Responses exchange: keeps the digest of the request's "model" and settles the
  // one entry that the answer named by "previous_response_id" left. `request_body`
  // holds the request's "model", "previous_response_id" and "input" as the client sent
  // them.
  void settle_answered_tool_calls(const nlohmann::json &request_body);
  // The final answer (in the tracker's dialect): replaces the exchange's entry by the
  // answer's calls, or removes it; the tracker is finished afterwards.
  void record_tool_calls(const nlohmann::json &answer);

  bool registered() const { return registered_; }
  bool finished() const { return finished_; }
  bool untracked() const { return untracked_; }

 private:
  void finish();
  void record_parsed_stream(std::string_view body_so_far);

  std::string protocol_;
  std::shared_ptr<RequestActivity> activity_;
  std::uint64_t request_number_ = 0;
  PendingToolWait prototype_;
  bool untracked_ = false;
  bool registered_ = false;
  bool finished_ = false;
  // Function-call parts of a Gemini stream, gathered until its last chunk (null until
  // the first, so that a tracker that sees none allocates nothing for them).
  nlohmann::json gemini_parts_;
};

// Fills the exchange's entry prototype from the request and settles the entries the
// request's input answers. `input` is the "input" of the request's Responses-form body
// (null when absent); an input that is null or too long leaves the tracker untracked.
std::unique_ptr<GatewayToolWaitTracker> begin_tool_wait(std::shared_ptr<RequestActivity> activity,
                                                        std::uint64_t request_number, const RouteTarget &target,
                                                        std::string_view client_name, std::string_view session_key,
                                                        const nlohmann::json &input, std::string_view protocol);

}  // namespace tessary::gateway
