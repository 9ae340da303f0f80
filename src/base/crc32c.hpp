#pragma once
// CRC-32C (the Castagnoli polynomial) of bytes: finds an entry of an append-only file
// that a crash cut short or that the disk gave back damaged. Uses the processor's
// instruction where there is one.
#include <cstdint>
#include <string_view>

namespace tessary::base {

// The checksum of `bytes`; `crc` continues a checksum begun over the bytes before them.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace tessary::base
