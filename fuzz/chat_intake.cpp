// The Chat Completions intake: any JSON request from a Chat client becomes the
// Responses form or a refusal text, and that form converts on towards the upstreams.
//
// Dictionary: fuzz/dialects.dict
#include "dialects/chat_intake.hpp"

#include <nlohmann/json.hpp>

#include "dialects/messages_conversion.hpp"
#include "dialects/responses_to_chat.hpp"
#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto request = fuzzing::json_input(fuzzing::as_text(data, size));
  if (!request) return 0;
  auto responses = dialects::chat_to_responses_request(*request);
  if (!responses.ok()) return 0;
  (void)responses->dump();
  (void)dialects::responses_to_chat_request(*responses);
  (void)dialects::responses_to_messages_request(*responses, std::nullopt);
  return 0;
}
