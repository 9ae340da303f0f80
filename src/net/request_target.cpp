/*
 * Parses the query of a request target into decoded pairs and offers strict look-ups on the
 * result, where absent or invalid input gives an empty optional.
 */
#include "net/request_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tessary::net {

Result<QueryPairs> query_pairs(std::string_view target) {
  // The target is only a path and query, so a fixed scheme and host complete it. The parsed view
  // points into text, which must live until the pairs are copied out.
  std::string text = "http://localhost" + std::string(target);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail(parsed.error().message());
  QueryPairs out;
  for (auto param : parsed->params()) {
    out.emplace_back(std::string(param.key), param.has_value ? std::string(param.value) : std::string());
  }
  return out;
}

bool is_origin_form_target(std::string_view target) { return boost::urls::parse_origin_form(target).has_value(); }

std::optional<std::string> last_query_value(const QueryPairs &pairs, std::string_view name) {
  std::optional<std::string> out;
  for (const auto &[key, value] : pairs) {
    if (key == name) out = value;
  }
  return out;
}

std::optional<std::uint64_t> query_number(const std::optional<std::string> &text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5 still
    // fits, and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tessary::net
