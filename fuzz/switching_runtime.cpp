// The service-switching runtime file: any text gives a runtime or the empty start
// (never a crash), and a runtime that was read saves to a text that reads back the same,
// before and after the pruning of a save.
#include "gateway/switching_runtime.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::optional<gateway::Runtime> runtime = gateway::parse_switching_runtime(fuzzing::as_text(data, size));
  if (!runtime) return 0;
  if (gateway::parse_switching_runtime(gateway::render_switching_runtime(*runtime)) != runtime) std::abort();
  gateway::prune_switching_runtime(*runtime, 1'800'000'000);
  if (runtime->affinity.size() > gateway::kAffinityLimit) std::abort();
  if (gateway::parse_switching_runtime(gateway::render_switching_runtime(*runtime)) != runtime) std::abort();
  return 0;
}
