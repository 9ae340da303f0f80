#pragma once
// Grok account backends take plain function tools only. A Responses request for such
// an account is rewritten before it is sent: custom tools, namespace groups and the
// tools an "additional_tools" item adds become function tools with unique names, and
// the calls and outputs of the conversation follow; the answer's calls are turned back
// into the calls the client made, with the names it used.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "dialects/tool_catalogue.hpp"
#include "net/async_streams.hpp"

namespace tessary::gateway {

// The account id of a Grok subscription begins with this.
inline constexpr std::string_view kGrokAccountPrefix = "grok-";

// Rewrites `body` (a Responses request object) into plain function-tool form and fills
// `catalogue` with what each upstream name stands for. Refuses a built-in tool with
// "Grok 订阅暂不支持该工具类型：{type}"; the body is then unchanged.
Status rewrite_grok_request(nlohmann::json &body, dialects::ToolCatalogue &catalogue);

// The answer's "output" function calls back in the client's form: calls of custom tools
// become "custom_tool_call" items carrying "input", flattened names get back the name
// (and namespace) the client used. Other items are left alone.
void restore_grok_answer(nlohmann::json &response, const dialects::ToolCatalogue &catalogue);

// The same for a Responses event stream passed on to the client, event by event: the
// items of flattened calls get the client's names, a custom tool's call comes out as
// "custom_tool_call" with its input given whole when the call is done (its argument
// deltas are JSON pieces the client cannot use and are left out), and the final
// response object is restored like a whole answer. Events that do not parse pass
// unchanged.
net::BodyStreamPtr restore_grok_stream(net::BodyStreamPtr inner, dialects::ToolMap tools);

}  // namespace tessary::gateway
