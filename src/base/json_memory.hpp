#pragma once
// What parsed JSON values hold in memory. Bounds on what a queue or a cache keeps are
// only as good as their count: a parsed document takes several times its text (a map
// node per member, a block per string, object and array), and counting its text alone
// lets several times the bound pile up.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::base {

// A heap block of `size` bytes as the allocator hands it out: a header word and 16-byte
// steps, 32 bytes at least; none for nothing.
std::uint64_t heap_block_bytes(std::uint64_t size);
// The heap block of a string's text past what fits inside the string (15 bytes with the
// library's strings).
std::uint64_t string_text_bytes(const std::string &text);

// The heap blocks `value` owns, with the allocator's own share of each block (a word
// of header, sizes rounded up to 16 bytes): its members and elements, their keys, and
// the text of strings too long to live inside the string. The 16 bytes of the value
// itself belong to whoever holds it.
std::uint64_t json_held_bytes(const nlohmann::json &value);
// What one member of a parsed object holds: its node, its key's text and its value.
std::uint64_t json_member_held_bytes(const std::string &key, const nlohmann::json &value);
// What an object holds before its members.
std::uint64_t json_object_held_bytes();

}  // namespace tessary::base
