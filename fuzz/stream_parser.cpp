// The upstream stream parsers: an event stream of any bytes in each dialect gives a
// whole answer or a failure.
//
// Dictionary: fuzz/dialects.dict
#include "dialects/stream_parser.hpp"

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(1)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the dialect.
  static constexpr std::string_view kProtocols[] = {"responses", "chat-completions", "anthropic-messages"};
  const std::string_view protocol = kProtocols[data[0] % 3];
  auto answer = dialects::parse_upstream_stream(fuzzing::as_text(data + 1, size - 1), protocol, "fuzz-model");
  if (answer.ok()) (void)answer->dump();
  return 0;
}
