/*
 * Computes CRC-32C either with the SSE4.2 instruction or through a 256-entry table, chosen by a
 * processor check made once at start-up. Both helpers take and return the raw register; `crc32c`
 * alone inverts it on the way in and out, so the two give the same checksum.
 */
#include "base/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tessary::base {
namespace {

constexpr std::uint32_t kCastagnoli = 0x82F63B78u;

// Entry `i` is the register after the eight bits of byte `i` are shifted out, lowest bit first,
// which lets the table loop take a whole byte per step.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ kCastagnoli : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

std::uint32_t crc_by_table(const unsigned char *p, std::size_t n, std::uint32_t crc) {
  while (n-- > 0) crc = kCrcTable[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc_by_instruction(const unsigned char *p, std::size_t n,
                                                                   std::uint32_t crc) {
  std::uint64_t wide = crc;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    // Copied because `p` may not be aligned for an eight-byte load.
    std::memcpy(&word, p, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  while (n-- > 0) narrow = _mm_crc32_u8(narrow, *p++);
  return narrow;
}

const bool kHasCrcInstruction = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  // Inverting an earlier result restores the register it ended with, so `crc32c(b, crc32c(a))`
  // equals the checksum of `a` followed by `b`.
  crc = ~crc;
#if defined(__x86_64__)
  if (kHasCrcInstruction) return ~crc_by_instruction(p, bytes.size(), crc);
#endif
  return ~crc_by_table(p, bytes.size(), crc);
}

}  // namespace tessary::base
