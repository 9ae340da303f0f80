#pragma once
// Tool definitions for upstreams that only know plain function tools. Free-text
// "custom" tools, the built-in "tool_search" and "namespace" groups are flattened into
// function tools with unique names of at most 64 bytes; the catalogue remembers, per
// upstream name, what the client meant, so tool calls in the answer go back to the
// client as the calls it expects.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// The client's identity of one tool.
struct ToolRecord {
  std::string name;            // the client's tool name
  std::string namespace_name;  // enclosing namespace, "" for none
  std::string type;            // "function", "custom" or "tool_search"
};

// Upstream function name -> the client's tool; iterates in ascending byte order.
using ToolMap = std::map<std::string, ToolRecord, std::less<>>;

// Built per request and kept until the answer has been converted.
struct ToolCatalogue {
  // Converted definitions in the order added, each {"function": ..., "type": "function"}.
  nlohmann::json definitions = nlohmann::json::array();
  ToolMap records;
};

// Adds one client tool definition (for a namespace: its member tools) to the
// catalogue. Pass an empty namespace for top-level tools. A definition whose upstream
// name is already taken is skipped (the first one wins). Fails with "工具缺少名称" or,
// for the built-in tools of the Responses dialect, with the built-in-tool refusal.
Status translate_tool_definitions(ToolCatalogue &catalogue, const nlohmann::json &tool,
                                  std::string_view namespace_name);
// The same for a definition that is not read again: its description and parameters
// move into the catalogue (a custom tool's, which its description quotes, are copied).
Status translate_tool_definitions(ToolCatalogue &catalogue, nlohmann::json &&tool, std::string_view namespace_name);

// The upstream name whose record has exactly this name and namespace (first in key
// order), or `name` unchanged when none has.
std::string resolve_namespaced_tool(const ToolCatalogue &catalogue, std::string_view name,
                                    std::string_view namespace_name);

// Maps a function call of the upstream back to the client's tool. Answers the members
// of the client's call item: "type" ("function_call" or "custom_tool_call"), "name",
// "namespace" (only when the record has one) and "arguments" (a copy of the upstream
// arguments) or, for custom tools, "input" (the parsed arguments' "input" member, or
// the arguments text itself when it does not parse or has no "input"). A name not in
// the map stays an unchanged function call.
nlohmann::json map_tool_call_to_client(const ToolMap &tools, std::string_view upstream_name,
                                       std::string_view arguments);

}  // namespace tessary::dialects
