/*
 * Estimates the heap memory a parsed JSON value owns by walking its tree and adding up allocator
 * blocks. `json_held_bytes` and `json_member_held_bytes` call each other down the nesting, and
 * each size goes through `heap_block_bytes`, so rounding is applied per block and not to the sum.
 */
#include "base/json_memory.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace tessary::base {
namespace {

using nlohmann::json;

// An object member's node: the tree links and colour, the key and the value.
constexpr std::uint64_t kMemberNodeBytes = 4 * sizeof(void *) + sizeof(std::string) + sizeof(json);

}  // namespace

std::uint64_t heap_block_bytes(std::uint64_t size) {
  if (size == 0) return 0;
  // With 8-byte pointers, 40 bytes become 63, cut to 48; 1 byte becomes 24, cut to 16, and is
  // raised to the minimum of 32.
  return std::max<std::uint64_t>(32, (size + sizeof(void *) + 15) & ~std::uint64_t{15});
}

std::uint64_t string_text_bytes(const std::string &text) {
  constexpr std::size_t kInlineText = 15;
  // Capacity counts, not length, since a shortened string keeps its block; the extra byte is the
  // terminator.
  return text.capacity() > kInlineText ? heap_block_bytes(text.capacity() + 1) : 0;
}

std::uint64_t json_held_bytes(const json &value) {
  switch (value.type()) {
    case json::value_t::object: {
      const auto &members = value.get_ref<const json::object_t &>();
      std::uint64_t held = json_object_held_bytes();
      for (const auto &[key, member] : members) held += json_member_held_bytes(key, member);
      return held;
    }
    case json::value_t::array: {
      const auto &elements = value.get_ref<const json::array_t &>();
      // Two blocks: the vector object, which the value holds by pointer, and its element storage,
      // spare capacity included.
      std::uint64_t held =
          heap_block_bytes(sizeof(json::array_t)) + heap_block_bytes(elements.capacity() * sizeof(json));
      for (const json &element : elements) held += json_held_bytes(element);
      return held;
    }
    case json::value_t::string:
      return heap_block_bytes(sizeof(json::string_t)) + string_text_bytes(value.get_ref<const json::string_t &>());
    case json::value_t::binary:
      return heap_block_bytes(sizeof(json::binary_t)) +
             heap_block_bytes(value.get_ref<const json::binary_t &>().capacity());
    // Numbers, booleans and null sit inside the value itself and own no block.
    default:
      return 0;
  }
}

std::uint64_t json_member_held_bytes(const std::string &key, const json &value) {
  return heap_block_bytes(kMemberNodeBytes) + string_text_bytes(key) + json_held_bytes(value);
}

std::uint64_t json_object_held_bytes() { return heap_block_bytes(sizeof(json::object_t)); }

}  // namespace tessary::base
