// Whole upstream answers: any JSON answer passes the completeness check or is refused,
// and the conversions between the dialects' answer forms take whatever they are given.
//
// Dictionary: fuzz/dialects.dict
#include <nlohmann/json.hpp>

#include "dialects/client_answers.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/responses_emitter.hpp"
#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto answer = fuzzing::json_input(fuzzing::as_text(data, size));
  if (!answer) return 0;
  dialects::ToolCatalogue catalogue;
  // A catalogue with a custom tool and a namespaced one, so the name mapping has
  // something to find.
  (void)dialects::translate_tool_definitions(catalogue, {{"type", "custom"}, {"name", "apply_patch"}}, "");
  (void)dialects::translate_tool_definitions(
      catalogue, {{"type", "function"}, {"name", "read"}, {"parameters", nlohmann::json::object()}}, "files");

  for (std::string_view protocol : {"chat-completions", "anthropic-messages", "responses"}) {
    if (!dialects::check_tool_calls_complete(*answer, protocol).ok()) continue;
    (void)dialects::map_usage_fields(*answer, protocol);
    nlohmann::json response;
    if (protocol == "chat-completions")
      response = dialects::build_responses_object(*answer, catalogue);
    else if (protocol == "anthropic-messages")
      response = dialects::map_messages_content(*answer, catalogue);
    else
      response = *answer;
    (void)dialects::emit_responses_sse(response);
    (void)dialects::convert_response_for_client(response, "gemini");
    (void)dialects::convert_response_for_client(response, "chat");
    nlohmann::json messages = dialects::map_messages_response(response);
    (void)dialects::emit_messages_sse(messages);
  }
  return 0;
}
