// The embedded-resource loader: a compressed text of any bytes, with any expected
// length, gives exactly that many bytes of UTF-8 text or a failure, never reading or
// allocating past the expected length.
//
// Input: the expected length as 2 little-endian bytes (lengths up to 64 KiB keep the
// engine fast; the length checks do not depend on the size), then the compressed bytes.
#include "catalog/embedded_resource.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t expected = data[0] | (data[1] << 8);
  auto text = catalog::decompress_embedded_resource(fuzzing::as_text(data + 2, size - 2), expected);
  if (text.ok() && text->size() != expected) std::abort();
  return 0;
}
