// The trace index as copied to a new trace root: any index text is rewritten or
// refused, and a rewritten index never points outside the new root for a log that was
// inside the old one.
#include "store/migration_index.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::filesystem::path source = "/srv/old/traces";
  const std::filesystem::path destination = "/srv/new/traces";
  auto rewritten = store::verify_index_for_migration(fuzzing::as_text(data, size), source, destination);
  if (!rewritten.ok()) return 0;
  // The rewritten index moves again cleanly.
  auto again = store::verify_index_for_migration(*rewritten, destination, source);
  if (!again.ok()) std::abort();
  (void)store::check_index_logs_present(*rewritten, fuzzing::scratch().path() / "absent");
  return 0;
}
