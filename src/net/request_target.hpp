#pragma once
// The query of a request target ("/path?a=1&b") as the loopback servers read it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tessary::net {

// Decoded name/value pairs in their order; a name without "=" has an empty value.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of `target`'s query; a failure when the target does not parse.
Result<QueryPairs> query_pairs(std::string_view target);
// A path beginning with "/" and an optional query, in the characters a request line
// allows.
bool is_origin_form_target(std::string_view target);
// The value of the last pair named `name`.
std::optional<std::string> last_query_value(const QueryPairs &pairs, std::string_view name);
// An unsigned decimal number with nothing around it (a leading "+" is accepted, as
// the standard integer parsers do); nothing for anything else or on overflow.
std::optional<std::uint64_t> query_number(const std::optional<std::string> &text);

}  // namespace tessary::net
