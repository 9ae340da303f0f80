// Read-side helpers of stored trace records: any JSON line gives its summary, failure
// test and redacted form; any URL text is redacted without reading past it.
#include <nlohmann/json.hpp>

#include "fuzz_json.hpp"
#include "store/trace_record.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  (void)store::redact_url_secrets(text);

  store::HeaderPairs headers;
  for (auto line : fuzzing::split_parts(text, "\n", 64)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  (void)store::trace_headers_object(store::trace_header_pairs(headers));

  auto record = fuzzing::json_input(text);
  if (!record) return 0;
  (void)store::trace_record_summary(*record);
  (void)store::record_is_failure(*record);
  (void)store::serialized_json_size(*record);
  store::redact_record_secrets(*record);
  return 0;
}
