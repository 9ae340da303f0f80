#pragma once
// Serves one Chat Completions request with a Cursor account: one bidirectional
// Connect stream to the agent service's Run method, answered with one complete
// chat.completion object (or an error object carrying `_cursor_status`, the HTTP
// status the gateway must answer with, which it removes from the body).
//
// Blocking: the whole exchange runs on the calling thread (at most 240 s).
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "base/result.hpp"

namespace tessary::dialects {

struct CursorAnswer {
  std::unique_ptr<nlohmann::json> answer;   // chat.completion or error object
  std::unique_ptr<nlohmann::json> summary;  // {"conversationId","maxMode","model","tools"}
};

// `model_directory` is the account's Cursor model directory, or null when it could
// not be read; `no_proxy` switches every proxy off.
Result<CursorAnswer> forward_cursor_request(const nlohmann::json &request, const std::string &access_token,
                                            const std::string &base_url, const nlohmann::json *model_directory,
                                            bool no_proxy);

}  // namespace tessary::dialects
