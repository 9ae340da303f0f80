#pragma once
// One turn of the Cursor agent stream: takes the response body as it arrives, cuts
// it into Connect frames, answers the service's requests (environment, tool list,
// blobs), gathers answer text, reasoning, usage and MCP tool calls, and builds the
// final chat.completion object.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "dialects/cursor_connect.hpp"

namespace tessary::dialects {

class CursorTurn {
 public:
  // Sends one client message (the payload of one request frame).
  using Send = std::function<Status(std::string client_message)>;

  // `tools` are the offered tools; `blobs` must outlive the turn.
  CursorTurn(const std::vector<nlohmann::json> &tools, const CursorBlobStore &blobs, Send send);
  ~CursorTurn();

  enum class Step { more, finished };
  // The next bytes of the response body.
  Result<Step> on_body(std::string_view chunk);
  // The response body ended.
  Result<Step> on_body_end();

  // After `finished`: the error object of an error end frame, or the completed
  // chat.completion for the request's `model` value.
  Result<nlohmann::json> answer(const nlohmann::json &request_model) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::dialects
