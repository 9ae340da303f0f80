#pragma once
// Serves one Chat Completions request with a Cursor account: one bidirectional
// Connect stream to the agent service's Run method, answered with one complete
// chat.completion object (or an error object carrying `_cursor_status`, the HTTP
// status the gateway must answer with, which it removes from the body).
//
// One asynchronous task on the caller's executor, like the answer relays: every wait
// (the connection, the answer body, the heartbeat, the request body's queue) is
// asynchronous and holds no thread, and the whole exchange ends within 240 s. When the
// caller cancels the task (its client went away) the exchange ends at once: the stream
// is reset and the call answers "Cursor 请求已取消".
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

struct CursorAnswer {
  std::unique_ptr<nlohmann::json> answer;   // chat.completion or error object
  std::unique_ptr<nlohmann::json> summary;  // {"conversationId","maxMode","model","tools"}
};

// `model_directory` is the account's Cursor model directory, or nothing when it could
// not be read; `no_proxy` switches every proxy off.
boost::asio::awaitable<Result<CursorAnswer>> forward_cursor_request(nlohmann::json request, std::string access_token,
                                                                    std::string base_url,
                                                                    std::optional<nlohmann::json> model_directory,
                                                                    bool no_proxy);

}  // namespace tessary::dialects
