#include "catalog/embedded_resource.hpp"

#include <memory>

#include <zstd.h>

#include "base/utf8_text.hpp"
#include "catalog/catalog_messages.hpp"

namespace tessary::catalog {

namespace {

struct DStreamFree {
  void operator()(ZSTD_DStream *stream) const { ZSTD_freeDStream(stream); }
};

}  // namespace

Result<std::string> decompress_embedded_resource(std::string_view compressed, std::uint64_t expected_length) {
  if (expected_length > kEmbeddedResourceLimit) return fail(kEmbeddedResourceTooLarge);
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return fail(kEmbeddedResourceFormatInvalid);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, 24)))
    return fail(kEmbeddedResourceWindowLimitFailed);

  // The buffer gets its final size up front; one spare byte lets an over-long frame be
  // noticed without reading any further.
  const std::size_t limit = static_cast<std::size_t>(expected_length) + 1;
  std::string text(limit, '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer out{text.data(), limit, 0};
  while (out.pos < out.size) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = out.pos;
    const std::size_t hint = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(hint)) return fail(kEmbeddedResourceUnpackFailed);
    if (hint == 0) break;  // frame complete, checksum verified
    // No progress with input left over or used up: the frame is truncated.
    if (in.pos == in_before && out.pos == out_before) return fail(kEmbeddedResourceUnpackFailed);
  }
  // Reaching the spare byte, or a frame that ended early, is a length mismatch; with
  // exactly the expected length the loop only ends on a completed frame.
  if (out.pos != expected_length) return fail(kEmbeddedResourceLengthMismatch);
  text.resize(out.pos);
  if (!base::is_valid_utf8(text)) return fail(kEmbeddedResourceNotUtf8);
  return text;
}

Result<std::string_view> embedded_resource_text(EmbeddedResource &resource) {
  std::call_once(resource.once, [&resource] {
    auto result = decompress_embedded_resource(resource.compressed, resource.expected_length);
    if (result.ok()) {
      resource.outcome = std::move(result).value();
    } else {
      resource.failed = true;
      resource.outcome = result.error();
    }
  });
  if (resource.failed) return fail(resource.outcome);
  return std::string_view(resource.outcome);
}

}  // namespace tessary::catalog
