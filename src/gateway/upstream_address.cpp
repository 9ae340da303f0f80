/*
 * Builds the URL of an upstream request from the base address, the client's path and the kind of
 * login, and offers two helpers that search or thin out a query string. Query names are compared
 * as raw text, without percent-decoding.
 */
#include "gateway/upstream_address.hpp"

#include <algorithm>

#include "net/route_suffix.hpp"

namespace tessary::gateway {
namespace {

// The text after the last "/" is "v" and at least one digit, nothing else.
bool ends_in_version_segment(std::string_view base) {
  const auto slash = base.rfind('/');
  std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  return last.size() > 1 && last[0] == 'v' &&
         std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A pair without "=" is all name, so "flag" matches the name "flag".
std::string_view pair_name(std::string_view pair) { return pair.substr(0, pair.find('=')); }

// Empty pairs are visited too, "a=1&&b=2" giving three visits, but nothing is visited after a
// trailing "&".
template <class Visit>
void for_each_pair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    visit(query.substr(0, amp));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string upstream_url(const UpstreamAddressInput &in) {
  std::string url = net::strip_api_route_suffix(in.base_url);
  // An emulated compaction falls through to the ordinary endpoints. The order of the branches
  // below matters: a GET is tested before compaction.
  const bool real_compact = in.path.ends_with("/compact") && !in.compaction_emulated;
  constexpr std::string_view kBackendApi = "/backend-api";
  if (in.oauth && in.wham) {
    url += in.path.substr(in.path.starts_with(kBackendApi) ? kBackendApi.size() : 0);
  } else if (in.oauth && in.get) {
    url += "/codex/models";
  } else if (in.oauth && real_compact) {
    url += "/codex/responses/compact";
  } else if (in.oauth) {
    url += "/codex/responses";
  } else if (in.get) {
    url += "/models";
  } else if (real_compact) {
    url += "/responses/compact";
  } else if (in.upstream_protocol == "anthropic-messages") {
    // A base ending in "/v1" gives "/v1/messages" rather than "/v1/v1/messages".
    url += ends_in_version_segment(url) ? "/messages" : "/v1/messages";
  } else if (in.upstream_protocol == "chat-completions") {
    url += "/chat/completions";
  } else {
    url += "/responses";
  }
  if (!in.query.empty()) {
    url += '?';
    url += in.query;
  }
  return url;
}

bool find_query_pair(std::string_view query, std::string_view name) {
  bool found = false;
  for_each_pair(query, [&](std::string_view pair) { found = found || pair_name(pair) == name; });
  return found;
}

// Every pair of that name goes: dropping "a" from "a=1&b=2&a=3" leaves "b=2".
std::string drop_query_pair(std::string_view query, std::string_view name) {
  std::string kept;
  for_each_pair(query, [&](std::string_view pair) {
    if (pair_name(pair) == name) return;
    if (!kept.empty()) kept += '&';
    kept += pair;
  });
  return kept;
}

}  // namespace tessary::gateway
