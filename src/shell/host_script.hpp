#pragma once
// The host script every page of every web view runs first, before the page's own
// scripts. It defines `window.__TESSARY_IPC__`, the only way a page reaches native code:
//
//   invoke(command, payload) -> Promise   one command to native code; resolves with the
//                                         JSON value answered, rejects with the error text
//   listen(name, callback) -> unlisten    native events by name
//   __emit(name, payload)                 called by native code to deliver an event
//
// `invoke` posts {command, payload} to the script message handler "tessary"; the native
// reply is the text of {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::shell {

// The name of the script message handler.
inline constexpr const char *kMessageHandlerName = "tessary";

// The script text defining `window.__TESSARY_IPC__` (it does nothing when the object
// exists already).
const std::string &host_script();

// A script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::json &payload);

// The reply text for a command's answer.
std::string reply_text(const Result<nlohmann::json> &answer);

}  // namespace tessary::shell
