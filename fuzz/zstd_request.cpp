// zstd request decoding: any compressed bytes give the decoded body within the cap or a
// 400 refusal.
#include <cstdlib>
#include <variant>

#include "dialects/request_encoding.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto decoded = dialects::decode_zstd_body(fuzzing::as_text(data, size));
  if (auto *body = std::get_if<std::string>(&decoded)) {
    if (body->size() > dialects::kMaxRequestBodyBytes) std::abort();
  } else if (std::get<dialects::RequestRefusal>(decoded).status != 400) {
    std::abort();
  }
  return 0;
}
