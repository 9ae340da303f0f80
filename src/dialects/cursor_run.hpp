#pragma once
// Everything the Cursor exchange sends before the service answers: the offered
// tools, the blobs of the conversation, the model choice and the run message.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "dialects/cursor_connect.hpp"

namespace tessary::dialects {

struct CursorModelChoice {
  std::string slug;
  bool max_mode = false;
  std::vector<std::pair<std::string, std::string>> parameters;  // (id, value)
};

// `directory` is the account's model directory ({"models":[...]}), or null.
CursorModelChoice choose_cursor_model(const nlohmann::json &request, const nlohmann::json *directory);

// The tools offered to the service: none for tool_choice "none", else the callable
// function tools.
std::vector<nlohmann::json> cursor_offered_tools(const nlohmann::json &request);

struct CursorRun {
  std::vector<nlohmann::json> tools;
  CursorBlobStore blobs;
  // The first client message: field 1 holding the run message.
  std::string run_message;
  // {"conversationId","maxMode","model","tools"} for the caller's records.
  std::unique_ptr<nlohmann::json> summary;
};

Result<CursorRun> prepare_cursor_run(const nlohmann::json &request, const nlohmann::json *directory);

}  // namespace tessary::dialects
