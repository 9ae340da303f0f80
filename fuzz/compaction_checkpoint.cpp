// Local compaction checkpoints and strict base64: any text decodes or is refused, an
// accepted text is the one canonical encoding of its bytes, and every byte string
// survives encoding.
#include "dialects/compaction_checkpoint.hpp"

#include <cstdlib>

#include "base/base64.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  if (auto decoded = base::decode_base64_strict(text)) {
    if (base::encode_base64(*decoded) != text) std::abort();
  }
  auto round = base::decode_base64_strict(base::encode_base64(text));
  if (!round || *round != text) std::abort();

  if (auto summary = dialects::decode_compaction_checkpoint(text)) {
    if (dialects::encode_compaction_checkpoint(*summary) != text) std::abort();
  }
  return 0;
}
