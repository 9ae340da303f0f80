#pragma once
// Texts carried inside the executable as zstd frames, decompressed once per process on
// first use. A failure is kept like a success: every later call sees the same message.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessary::catalog {

// Largest decompressed text (and decoder window) an embedded resource may have.
inline constexpr std::uint64_t kEmbeddedResourceLimit = 16u * 1024u * 1024u;

// One compressed text. `compressed` points into read-only data that lives for the
// whole process.
struct EmbeddedResource {
  EmbeddedResource(std::string_view compressed_bytes, std::uint64_t expected)
      : compressed(compressed_bytes), expected_length(expected) {}
  EmbeddedResource(const EmbeddedResource &) = delete;
  EmbeddedResource &operator=(const EmbeddedResource &) = delete;

  const std::string_view compressed;
  const std::uint64_t expected_length;

  // The one-time outcome: the text, or the failure message when `failed`.
  std::once_flag once;
  std::string outcome;
  bool failed = false;
};

// Decompresses one complete frame that must yield exactly `expected_length` bytes of
// UTF-8 text; reads at most expected_length + 1 bytes whatever the frame claims.
Result<std::string> decompress_embedded_resource(std::string_view compressed, std::uint64_t expected_length);

// Decompresses on first use, then returns a view of the kept text (valid for the life
// of the process) or a copy of the kept failure message.
Result<std::string_view> embedded_resource_text(EmbeddedResource &resource);

}  // namespace tessary::catalog
