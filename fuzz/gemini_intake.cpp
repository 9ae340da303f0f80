// The Gemini intake: any JSON generateContent body becomes the Responses form or a
// refusal text, and that form converts on towards the upstreams.
//
// Input: one byte (bit 0: the streaming method, bit 1: a model from the path), then the
// body.
//
// Dictionary: fuzz/dialects.dict
#include "dialects/gemini_intake.hpp"

#include <nlohmann/json.hpp>

#include "dialects/messages_conversion.hpp"
#include "dialects/responses_to_chat.hpp"
#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(1)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const bool stream = (data[0] & 1) != 0;
  const std::string_view model = (data[0] & 2) != 0 ? "gemini-2.5-pro" : "";
  auto request = fuzzing::json_input(fuzzing::as_text(data + 1, size - 1));
  if (!request) return 0;
  auto responses = dialects::gemini_to_responses_request(*request, model, stream);
  if (!responses.ok()) return 0;
  (void)responses->dump();
  (void)dialects::responses_to_chat_request(*responses);
  (void)dialects::responses_to_messages_request(*responses, 8192);
  return 0;
}
