#pragma once
// How an upstream refusal of an account turns into a cooldown, and how quota
// exhaustion is recognised in an error answer or in one event of an answer stream.
#include <string>
#include <string_view>
#include <vector>

#include "accounts/routing_state.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

// Status 400, 402, 403 or 429 with a JSON body whose error object ("error", else
// "response"."error") names a quota code or type, or whose message reads like one.
bool is_quota_exhausted_error(int status, std::string_view body);

// 401: "需重新登录" for a day; 429: "额度已用完" until the known reset (else 15 minutes)
// when the body says quota, else "暂时限流" for a minute. A "retry-after" of whole
// seconds replaces the duration, which is kept within 1..86,400 seconds. Other
// statuses record nothing (false).
bool record_account_cooldown(RoutingState &routing, const std::string &account_id, int status,
                             const std::vector<net::HttpHeader> &headers, std::string_view body);

// One event payload (or the body so far) of an answer served by the account: binds a
// response id it carries to the account, so that a follow-up naming it comes back
// here, and cools the account down when the payload reports exhausted quota.
void classify_stream_quota_error(RoutingState &routing, const std::string &account_id, std::string_view payload);

}  // namespace tessary::accounts
