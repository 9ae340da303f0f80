// The Messages intake: any JSON request from a Messages client becomes the Responses
// form or a refusal text, and that form converts on towards each upstream dialect.
//
// Dictionary: fuzz/dialects.dict
#include <nlohmann/json.hpp>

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
  auto responses = dialects::messages_to_responses_request(*request);
  if (!responses.ok()) return 0;
  (void)responses->dump();
  (void)dialects::responses_to_chat_request(*responses);
  (void)dialects::responses_to_messages_request(*responses, 4096);
  return 0;
}
