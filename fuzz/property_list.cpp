// Info.plist reading: any bytes give a string or nothing, never a crash, and a value
// found is never longer than the document it came from (references only shrink).
#include "platform/property_list.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  for (std::string_view key : {"CFBundleIdentifier", "", "k"}) {
    auto value = platform::property_list_string(text, key);
    if (value && value->size() > text.size()) std::abort();
  }
  return 0;
}
