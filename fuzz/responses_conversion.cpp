// Request conversion from the Responses form: any JSON request converts to Chat
// Completions, to Messages and to the Cursor conversation, or is refused with a text.
//
// Dictionary: fuzz/dialects.dict
#include <nlohmann/json.hpp>

#include "dialects/cursor_conversation.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/messages_conversion.hpp"
#include "dialects/responses_to_chat.hpp"
#include "dialects/user_prompt.hpp"
#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto request = fuzzing::json_input(fuzzing::as_text(data, size));
  if (!request) return 0;
  (void)dialects::extract_first_user_prompt(*request);
  auto chat = dialects::responses_to_chat_request(*request);
  if (chat.ok()) {
    (void)chat->request.dump();
    const nlohmann::json &messages = chat->request.contains("messages") ? chat->request["messages"] : nlohmann::json();
    (void)dialects::instruction_texts(messages);
    auto tools = dialects::callable_function_tools(chat->request.value("tools", nlohmann::json()));
    (void)dialects::cursor_conversation_messages(chat->request, tools);
    for (const auto &tool : tools) (void)dialects::cursor_tool_definition(tool);
  }
  (void)dialects::responses_to_messages_request(*request, std::nullopt);
  return 0;
}
