/*
 * Checks how client tool definitions become function definitions for an upstream service, and how
 * upstream calls are mapped back. translate_tool_definitions fills a catalogue with two things:
 * the definitions to send, and records keyed by upstream name that remember the client's own name,
 * namespace and tool type. resolve_namespaced_tool finds the upstream name for a client name, and
 * map_tool_call_to_client uses the records to rebuild the call the client expects. Tools must
 * therefore be registered before a call can be restored to its original form.
 */
#include "dialects/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

TEST(ToolCatalogue, NamespaceMembersGetNamespacedUpstreamNames) {
  ToolCatalogue catalogue;
  json tool = json::parse(R"({"type":"namespace","name":"fs","tools":[
      {"type":"function","name":"read","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}}},"strict":true}]})");
  ASSERT_TRUE(translate_tool_definitions(catalogue, tool, "").ok());
  ASSERT_EQ(catalogue.definitions.size(), 1u);
  EXPECT_EQ(catalogue.definitions[0],
            json::parse(R"({"type":"function","function":{"name":"fs__read","description":"Read a file",
      "parameters":{"type":"object","properties":{"path":{"type":"string"}}},"strict":true}})"));
  ASSERT_TRUE(catalogue.records.contains("fs__read"));
  const ToolRecord &record = catalogue.records.at("fs__read");
  EXPECT_EQ(record.name, "read");
  EXPECT_EQ(record.namespace_name, "fs");
  EXPECT_EQ(record.type, "function");
  // The same short name resolves differently with and without its namespace. With none given,
  // "read" is returned unchanged rather than matched to fs__read.
  EXPECT_EQ(resolve_namespaced_tool(catalogue, "read", "fs"), "fs__read");
  EXPECT_EQ(resolve_namespaced_tool(catalogue, "read", ""), "read");
}

// Namespaces do not stack: the name is inner__go, not outer__inner__go, so the outer name is lost
// from it.
TEST(ToolCatalogue, NestedNamespaceUsesOnlyItsOwnName) {
  ToolCatalogue catalogue;
  json tool = json::parse(R"({"type":"namespace","name":"outer","tools":[
      {"type":"namespace","name":"inner","tools":[{"type":"function","name":"go"}]}]})");
  ASSERT_TRUE(translate_tool_definitions(catalogue, tool, "").ok());
  EXPECT_TRUE(catalogue.records.contains("inner__go"));
}

// The limit is inclusive: 64 bytes pass unchanged and 65 are shortened. The hash keeps long names
// apart when they share a beginning, and the record keeps the full name so that calls can be
// mapped back.
TEST(ToolCatalogue, NamesOver64BytesAreCappedWithTheirFnvHash) {
  ToolCatalogue catalogue;
  std::string exact(64, 'a');
  std::string long_name(65, 'b');
  ASSERT_TRUE(translate_tool_definitions(catalogue, json{{"type", "function"}, {"name", exact}}, "").ok());
  ASSERT_TRUE(translate_tool_definitions(catalogue, json{{"type", "function"}, {"name", long_name}}, "").ok());
  EXPECT_TRUE(catalogue.records.contains(exact));
  // FNV-1a 64 of 65 'b' bytes, computed independently.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Runs over all 65 bytes of the full name, not over the 46 that remain after the cut.
  for (int i = 0; i < 65; ++i) hash = (hash ^ 'b') * 0x100000001b3ULL;
  // Sixteen hex digits and the terminating zero. The %016 format keeps leading zeros, so the
  // suffix has a fixed length.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // 46 kept characters, an underscore and 16 digits make 63, just under the limit.
  std::string capped = std::string(46, 'b') + "_" + hex;
  EXPECT_EQ(capped.size(), 63u);
  ASSERT_TRUE(catalogue.records.contains(capped));
  EXPECT_EQ(catalogue.records.at(capped).name, long_name);
  EXPECT_EQ(resolve_namespaced_tool(catalogue, long_name, ""), capped);
}

TEST(ToolCatalogue, KnownHashValueOfALongNamespacedName) {
  // The expected hash was computed outside this code base.
  ToolCatalogue catalogue;
  std::string ns(40, 'n');
  std::string name(30, 'x');
  ASSERT_TRUE(translate_tool_definitions(catalogue, json{{"type", "function"}, {"name", name}}, ns).ok());
  ASSERT_EQ(catalogue.records.size(), 1u);
  const std::string &upstream = catalogue.records.begin()->first;
  // The namespace and separator count towards the kept part: 40 + 2 leaves room for 4 of the 30
  // x's, 46 in total. The hash is a literal, so a change in the algorithm or in the bytes it
  // covers shows up here.
  EXPECT_EQ(upstream, ns + "__" + std::string(4, 'x') + "_8298e62fdc14b4ab");
}

// Bytes decide whether a name is shortened, characters decide where it is cut. At 90 bytes this
// name is over the limit, but its 30 characters are fewer than 46, so all of them stay and only
// the suffix of 17 bytes is added, giving 107.
TEST(ToolCatalogue, CappingNeverCutsAMultiByteCharacter) {
  ToolCatalogue catalogue;
  std::string name;
  for (int i = 0; i < 30; ++i) name += "名";  // 90 bytes
  ASSERT_TRUE(translate_tool_definitions(catalogue, json{{"type", "function"}, {"name", name}}, "").ok());
  const std::string &upstream = catalogue.records.begin()->first;
  EXPECT_EQ(upstream.substr(0, 30 * 3), name.substr(0, 90));
  EXPECT_EQ(upstream.size(), 90u + 17u);
  // dump() throws on invalid UTF-8, so it would expose a character cut in half.
  EXPECT_NO_THROW((void)json(upstream).dump());
}

// A repeated name is not an error: the second call succeeds but changes nothing. Definition and
// record both stay with the first, which matters because a record of type custom would make calls
// to "run" map back in another form.
TEST(ToolCatalogue, FirstDefinitionWithAnUpstreamNameWins) {
  ToolCatalogue catalogue;
  ASSERT_TRUE(translate_tool_definitions(catalogue,
                                         json::parse(R"({"type":"function","name":"run","description":"first"})"), "")
                  .ok());
  ASSERT_TRUE(
      translate_tool_definitions(catalogue, json::parse(R"({"type":"custom","name":"run","description":"second"})"), "")
          .ok());
  ASSERT_EQ(catalogue.definitions.size(), 1u);
  EXPECT_EQ(catalogue.definitions[0]["function"]["description"], "first");
  EXPECT_EQ(catalogue.records.at("run").type, "function");
}

// Upstream knows only functions with a schema, so each kind gets one. tool_search has a fixed
// schema, a function without parameters gets an empty object schema, and a custom tool gets one
// required string named input. What that schema cannot express, such as the grammar format, is
// kept as text in the description. Its keys are in alphabetical order because nlohmann::json sorts
// them.
TEST(ToolCatalogue, DefaultSchemasForToolSearchFunctionAndCustomTools) {
  ToolCatalogue catalogue;
  json custom =
      json::parse(R"({"type":"custom","name":"apply_patch","description":"Patch files","format":{"type":"grammar"}})");
  ASSERT_TRUE(translate_tool_definitions(catalogue, json::parse(R"({"type":"tool_search"})"), "").ok());
  ASSERT_TRUE(translate_tool_definitions(catalogue, json::parse(R"({"type":"function","name":"bare"})"), "").ok());
  ASSERT_TRUE(translate_tool_definitions(catalogue, custom, "").ok());
  ASSERT_EQ(catalogue.definitions.size(), 3u);
  EXPECT_EQ(catalogue.definitions[0]["function"], json::parse(R"({"name":"tool_search","description":"",
      "parameters":{"properties":{"limit":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"}})"));
  EXPECT_EQ(catalogue.records.at("tool_search").type, "tool_search");
  EXPECT_EQ(catalogue.definitions[1]["function"]["parameters"], json::parse(R"({"properties":{},"type":"object"})"));
  EXPECT_EQ(catalogue.definitions[2]["function"], json::parse(R"({"name":"apply_patch",
      "description":"Patch files\nOriginal tool definition: {\"description\":\"Patch files\",\"format\":{\"type\":\"grammar\"},\"name\":\"apply_patch\",\"type\":\"custom\"}",
      "parameters":{"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}})"));
}

TEST(ToolCatalogue, RefusesUnnamedAndBuiltInTools) {
  ToolCatalogue catalogue;
  auto unnamed = translate_tool_definitions(catalogue, json::parse(R"({"type":"custom"})"), "");
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error(), kToolNameMissing);
  auto built_in = translate_tool_definitions(catalogue, json::parse(R"({"type":"web_search"})"), "");
  ASSERT_FALSE(built_in.ok());
  EXPECT_EQ(built_in.error(),
            "当前转换协议不支持内置工具 web_search；请在客户端关闭该工具，或选择明确支持此工具的 Responses 服务");
  // One unsupported member fails the whole namespace, although "ok" before it is valid. The
  // message must name the offending tool so the user knows what to turn off.
  auto in_namespace = translate_tool_definitions(
      catalogue,
      json::parse(
          R"({"type":"namespace","name":"n","tools":[{"type":"function","name":"ok"},{"type":"image_generation"}]})"),
      "");
  ASSERT_FALSE(in_namespace.ok());
  EXPECT_NE(in_namespace.error().find("image_generation"), std::string::npos);
}

// The record's type picks the form of the result: function calls keep their arguments as JSON
// text, while custom calls get plain input taken out of the wrapper that the upstream schema asked
// for.
TEST(MapToolCallToClient, RestoresNamesNamespacesAndCustomInput) {
  ToolCatalogue catalogue;
  ASSERT_TRUE(
      translate_tool_definitions(
          catalogue, json::parse(R"({"type":"namespace","name":"fs","tools":[{"type":"function","name":"read"}]})"), "")
          .ok());
  ASSERT_TRUE(translate_tool_definitions(catalogue, json::parse(R"({"type":"custom","name":"shell"})"), "").ok());

  EXPECT_EQ(map_tool_call_to_client(catalogue.records, "fs__read", R"({"path":"a"})"),
            json::parse(R"({"arguments":"{\"path\":\"a\"}","name":"read","namespace":"fs","type":"function_call"})"));
  EXPECT_EQ(map_tool_call_to_client(catalogue.records, "shell", R"({"input":"ls"})"),
            json::parse(R"({"input":"ls","name":"shell","type":"custom_tool_call"})"));
  // The model may ignore the schema and send bare text. That is not JSON, so it becomes the input
  // as it stands.
  EXPECT_EQ(map_tool_call_to_client(catalogue.records, "shell", "ls -la"),
            json::parse(R"({"input":"ls -la","name":"shell","type":"custom_tool_call"})"));
  // Valid JSON without an input member is passed on whole too, so nothing the model wrote is lost.
  EXPECT_EQ(map_tool_call_to_client(catalogue.records, "shell", R"({"cmd":"ls"})")["input"], R"({"cmd":"ls"})");
  // A name without a record is still delivered, as a plain function call with no namespace.
  EXPECT_EQ(map_tool_call_to_client(catalogue.records, "unknown", "{}"),
            json::parse(R"({"arguments":"{}","name":"unknown","type":"function_call"})"));
}

}  // namespace
}  // namespace tessary::dialects
