// Client bodies are untrusted: every mistyped member must end in an answer or a
// refusal, never in an exception or a crash.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/chat_intake.hpp"
#include "dialects/client_answers.hpp"
#include "dialects/continuation_items.hpp"
#include "dialects/gemini_intake.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Goes from wrong roots, such as null or a bare number, to bodies that are right on the outside
// and wrong further in: null list entries, numbers for text or names, a negative token count, a
// fractional budget. Each must still be well-formed JSON, because it is parsed outside the
// no-throw check.
const char *const kBodies[] = {
    "null",
    "7",
    "\"text\"",
    "[]",
    "[null,1,\"x\"]",
    "{}",
    R"({"messages":[null,1,"x",[],{"role":5},{"role":"user","content":[null,1,{"type":5}]}]})",
    R"({"messages":[{"role":"assistant","content":[{"type":"text","text":5},{"type":"image_url","image_url":7}],
                     "tool_calls":[null,{"type":"function","function":5}]}],
        "tools":[{"type":"function"}],"tool_choice":{"function":5},"stream_options":{}})",
    R"({"messages":[{"role":"tool"}],"tools":{"x":1},"tool_choice":[1]})",
    R"({"contents":[null,{"parts":[null]}]})",
    R"({"contents":[{"parts":[{"text":5,"functionCall":{"name":5,"args":[1]}},{"functionResponse":{"name":5}}]}],
        "systemInstruction":{"parts":"x"},"generationConfig":[],"toolConfig":{"functionCallingConfig":5}})",
    R"({"contents":[{"parts":[{"inlineData":{"mimeType":5}}]}]})",
    R"({"contents":[],"tools":[null],"generationConfig":{"thinkingConfig":{"thinkingBudget":1.5,"thinkingLevel":3}}})",
    R"({"id":5,"status":[],"output":[null,5,{"type":"message","content":[null,{"type":"output_text","text":5}]},
        {"type":"reasoning","summary":[null,{"text":[]}]},{"type":"function_call","arguments":5,"call_id":[]}],
        "usage":{"output_tokens":-5,"output_tokens_details":{"reasoning_tokens":"x"}}})",
    R"({"input":[null,5,{"type":"reasoning","summary":5,"content":[null]},{"type":"compaction","encrypted_content":5}]})",
};

// Each body goes through all the converters, whatever protocol it resembles, so a Gemini body also
// tests the Chat path.
TEST(MistypedBodies, EveryConverterAnswersOrRefusesWithoutThrowing) {
  for (const char *text : kBodies) {
    const json body = json::parse(text);
    // The results are thrown away because an answer and a refusal are equally good here.
    // find_local_checkpoint() is given the "input" member if there is one and otherwise the body
    // itself, so it also meets values that are not lists.
    EXPECT_NO_THROW({
      (void)chat_to_responses_request(body);
      (void)gemini_to_responses_request(body, "m", true);
      (void)convert_response_for_client(body, "gemini");
      (void)convert_response_for_client(body, "chat-completions");
      (void)find_local_checkpoint(body.is_object() && body.contains("input") ? body["input"] : body);
      (void)collect_continuation_items(body);
    }) << text;
  }
}

}  // namespace
}  // namespace tessary::dialects
