// The Cursor bridge's protobuf reader and dynamic Value decoding: any bytes give fields
// or a failure, and a decoded Value survives its own encoding.
#include "dialects/cursor_protobuf.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes = fuzzing::as_text(data, size);
  (void)dialects::read_varint(bytes, 0);
  (void)base::utf8_lossy(bytes);

  auto fields = dialects::parse_fields(bytes);
  if (fields.ok()) {
    for (const auto &field : *fields) {
      if (field.number == 0) std::abort();
      (void)dialects::first_string(*fields, field.number);
      (void)dialects::first_varint(*fields, field.number);
      // Nested messages are read the same way by the bridge.
      (void)dialects::parse_fields(field.bytes);
    }
  }

  auto value = dialects::decode_value(bytes, 0);
  if (value.ok()) {
    std::string encoded = dialects::encode_value(*value);
    auto again = dialects::decode_value(encoded, 0);
    if (!again.ok()) std::abort();
  }
  return 0;
}
