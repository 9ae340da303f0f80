// SSE body reading: any bytes, whole or in pieces, give the same events or the same
// failure, and the framing helpers never read past the text.
//
// Dictionary: fuzz/dialects.dict
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "dialects/sse.hpp"
#include "fuzz_support.hpp"
#include "json_mutator.hpp"
#include "net/sse_data.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(1)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the incremental read.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view body = fuzzing::as_text(data + 1, size - 1);

  (void)dialects::looks_like_sse(body);
  (void)net::joined_sse_data_payloads(body);
  (void)net::joined_sse_data_lines(body);

  auto whole = dialects::read_sse_events(body);

  dialects::SseEventReader reader;
  std::vector<nlohmann::json> events;
  bool failed = false;
  for (std::size_t at = 0; at < body.size() && !failed; at += piece) {
    auto got = reader.feed(body.substr(at, piece));
    if (!got.ok()) {
      failed = true;
      break;
    }
    for (auto &event : *got) events.push_back(std::move(event));
  }
  if (!failed) {
    auto rest = reader.finish();
    if (!rest.ok())
      failed = true;
    else
      for (auto &event : *rest) events.push_back(std::move(event));
  }
  // Reading in pieces must agree with reading whole.
  if (whole.ok() == failed) std::abort();
  if (whole.ok() && *whole != events) std::abort();
  return 0;
}
