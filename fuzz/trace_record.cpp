// Read-side helpers of stored trace records: any JSON line gives its summary, failure
// test and redacted form; any URL text is redacted without reading past it.
#include "trace/record/trace_record.hpp"

#include <nlohmann/json.hpp>

#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  (void)trace::redact_url_secrets(text);

  trace::HeaderPairs headers;
  for (auto line : fuzzing::split_parts(text, "\n", 64)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  (void)trace::trace_headers_object(trace::trace_header_pairs(headers));

  auto record = fuzzing::json_input(text);
  if (!record) return 0;
  (void)trace::trace_record_summary(*record);
  (void)trace::record_is_failure(*record);
  (void)trace::serialized_json_size(*record);
  trace::redact_record_secrets(*record);
  return 0;
}
