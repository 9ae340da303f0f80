/*
 * Flattens client tool definitions into plain function definitions and keeps a record beside each
 * that leads a later call back to the client's tool. Both public translate_tool_definitions
 * overloads run the same recursive walk, which unfolds namespaces and hands the remaining
 * supported kinds to one builder; that builder stores the definition and its record under the same
 * upstream name. The catalogue has to be filled before names are resolved or calls mapped back,
 * since both steps only read its records and pass the given name through when none matches.
 */
#include "dialects/tool_catalogue.hpp"

#include <cstdint>
#include <cstdio>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/protocol_json.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxToolNameBytes = 64;
constexpr std::size_t kCappedPrefixCharacters = 46;

// Each byte is mixed in before the multiplication, the order that makes this FNV-1a, and the
// product wraps modulo 2^64. Reading bytes as unsigned char keeps values above 0x7F from being
// sign-extended into the upper bits.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Long names keep a readable start and a hash of the whole name, so distinct long
// names stay distinct.
std::string capped_tool_name(std::string name) {
  if (name.size() <= kMaxToolNameBytes) return name;
  // Sixteen zero-padded digits plus the terminator, so the suffix has the same width for every
  // hash.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(name)));
  // The kept start is counted in characters, so a multi-byte character is never cut.
  std::size_t end = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so `end` stops on the
  // first byte of the 47th character. A 70-letter ASCII name gives 46 + 1 + 16 = 63 bytes.
  for (std::size_t kept = 0; end < name.size(); ++end) {
    bool starts_character = (static_cast<unsigned char>(name[end]) & 0xC0) != 0x80;
    if (starts_character && kept++ == kCappedPrefixCharacters) break;
  }
  std::string capped = name.substr(0, end);
  capped += '_';
  capped += hex;
  return capped;
}

json empty_object_schema() { return json{{"properties", json::object()}, {"type", "object"}}; }

// The single "input" string is the wrapper that map_tool_call_to_client takes off again; the two
// must agree on its name.
json custom_tool_schema() {
  return json{{"properties", {{"input", {{"type", "string"}}}}}, {"required", {"input"}}, {"type", "object"}};
}

json tool_search_schema() {
  return json{{"properties", {{"limit", {{"type", "integer"}}}, {"query", {{"type", "string"}}}}},
              {"required", {"query"}},
              {"type", "object"}};
}

// With `owned` the definition's description and parameters move into the catalogue.
Status add_function_like_tool(ToolCatalogue &catalogue, const json &tool, std::string_view type,
                              std::string_view namespace_name, bool owned) {
  std::string name(base::json_text_member(tool, "name"));
  if (name.empty()) {
    if (type != "tool_search") return fail(kToolNameMissing);
    name = "tool_search";
  }
  std::string upstream_name;
  if (!namespace_name.empty()) {
    upstream_name.append(namespace_name).append("__");
  }
  upstream_name += name;
  // Capping comes after prefixing ("files" and "read" give "files__read"), so the hash covers the
  // namespace too and equal long names in two namespaces stay apart.
  upstream_name = capped_tool_name(std::move(upstream_name));
  // This test must stay ahead of the moves below, so that a skipped duplicate keeps its members.
  if (catalogue.records.contains(upstream_name)) return ok_status();

  // A custom tool's description quotes the whole definition, so nothing moves out of it.
  const bool take = owned && type != "custom";
  // Null means "copy instead" and sends the code below to its copying branches. The const_cast
  // relies on `owned` being set only by the rvalue overload, whose argument is not const.
  auto member = [&](const char *name) -> json * {
    const json *found = base::json_member(tool, name);
    return take && found ? const_cast<json *>(found) : nullptr;
  };
  std::string description;
  if (json *given = member("description"); given && given->is_string()) {
    description = std::move(given->get_ref<std::string &>());
  } else {
    description = base::json_text_member(tool, "description");
  }
  json parameters;
  if (type == "custom") {
    // The fixed schema says nothing about the tool's own input format, so the definition travels
    // in the description.
    description += "\nOriginal tool definition: ";
    description += base::wire_json(tool);
    parameters = custom_tool_schema();
  } else if (type == "tool_search") {
    parameters = tool_search_schema();
  } else if (json *owned_parameters = member("parameters")) {
    parameters = std::move(*owned_parameters);
  } else if (const json *given = base::json_member(tool, "parameters")) {
    parameters = *given;
  } else {
    parameters = empty_object_schema();
  }
  json definition{
      {"description", std::move(description)}, {"name", upstream_name}, {"parameters", std::move(parameters)}};
  if (const json *strict = base::json_member(tool, "strict")) definition["strict"] = *strict;

  // The key was found absent above, so this inserts, and each record gets exactly one definition.
  catalogue.records.emplace(upstream_name, ToolRecord{std::move(name), std::string(namespace_name), std::string(type)});
  catalogue.definitions.push_back(json{{"function", std::move(definition)}, {"type", "function"}});
  return ok_status();
}

}  // namespace

namespace {

Status add_tool_definitions(ToolCatalogue &catalogue, const json &tool, std::string_view namespace_name, bool owned) {
  std::string_view type = base::json_text_member(tool, "type");
  if (type == "namespace") {
    // An inner namespace replaces the outer one instead of extending it: a tool "t" in "b" within
    // "a" becomes "b__t".
    std::string inner_namespace(base::json_text_member(tool, "name"));
    const json *members = base::json_member(tool, "tools");
    if (!members) return ok_status();
    for (const json &member : ContentParts(*members)) {
      TSY_TRY(add_tool_definitions(catalogue, member, inner_namespace, owned));
    }
    return ok_status();
  }
  if (type == "function" || type == "custom" || type == "tool_search") {
    return add_function_like_tool(catalogue, tool, type, namespace_name, owned);
  }
  return fail(kBuiltinToolUnsupportedPrefix + std::string(type) +
              "；请在客户端关闭该工具，或选择明确支持此工具的 Responses 服务");
}

}  // namespace

Status translate_tool_definitions(ToolCatalogue &catalogue, const json &tool, std::string_view namespace_name) {
  return add_tool_definitions(catalogue, tool, namespace_name, false);
}

Status translate_tool_definitions(ToolCatalogue &catalogue, json &&tool, std::string_view namespace_name) {
  // A named rvalue reference binds as an lvalue, so only the flag tells the walk that it may move
  // members out.
  return add_tool_definitions(catalogue, tool, namespace_name, true);
}

std::string resolve_namespaced_tool(const ToolCatalogue &catalogue, std::string_view name,
                                    std::string_view namespace_name) {
  // The map is keyed by upstream name, which may be prefixed or hashed, so the client's pair has
  // to be searched for in the records.
  for (const auto &[upstream_name, record] : catalogue.records) {
    if (record.name == name && record.namespace_name == namespace_name) return upstream_name;
  }
  return std::string(name);
}

json map_tool_call_to_client(const ToolMap &tools, std::string_view upstream_name, std::string_view arguments) {
  auto found = tools.find(upstream_name);
  if (found == tools.end()) {
    return json{{"arguments", arguments}, {"name", upstream_name}, {"type", "function_call"}};
  }
  const ToolRecord &record = found->second;
  json call{{"name", record.name}};
  if (!record.namespace_name.empty()) call["namespace"] = record.namespace_name;
  if (record.type == "custom") {
    call["type"] = "custom_tool_call";
    // Arguments {"input":"ls"} give the input "ls"; a bare ls does not parse and is passed on as
    // text. `input` points into `parsed`, which must outlive it.
    auto parsed = base::try_parse_json(arguments);
    const json *input = parsed ? base::json_member(*parsed, "input") : nullptr;
    call["input"] = input ? *input : json(arguments);
  } else {
    call["type"] = "function_call";
    call["arguments"] = arguments;
  }
  return call;
}

}  // namespace tessary::dialects
