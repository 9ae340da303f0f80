#pragma once
// Read-side helpers of a trace record (one JSON object per exchange, one line of a
// session log): the header filter, secret redaction, the dashboard's summary form,
// the failure test and sizes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessary::trace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char *kRedacted = "[redacted]";

// A record built lean, while the store keeps usage only, carries this member (true) and
// only what the usage summary reads: "startedAt", "startedAtMs", "completedAt",
// "source", "provider"."id", "catalogIdentity", "request" {"method", "model", "body"},
// "upstream" {"statusCode"[, "requestBody"]}, "contextChanges"."clientModel", the
// prices and, once the answer is in, "usage". Its bodies are stand-ins that hold only
// what pricing reads of them (`pricing_body_view`). Such a record is always written
// usage-only.
inline constexpr const char *kLeanRecordMember = "leanUsageRecord";
bool is_lean_record(const nlohmann::json &record);
// What usage extraction and pricing read of a request body: "caching", a
// "cache_control" {"ttl": "1h"} when the body asks for a one-hour cache lifetime
// anywhere, and "generate" when it is false. A body that is not an object stands as it
// is.
nlohmann::json pricing_body_view(const nlohmann::json &body);

// The pairs stored as "request"."headers": "authorization" and "set-cookie" are left
// out; the credentials some services take in other headers ("x-api-key", "api-key",
// "x-goog-api-key", "cookie", "proxy-authorization", "chatgpt-account-id",
// "x-xai-token-auth") keep their name with the value
// "[redacted]"; a value that is not visible ASCII becomes "". Names compare without
// regard to case.
HeaderPairs trace_header_pairs(const HeaderPairs &headers);
// The same, filtered in place: the names and values kept are moved, not copied.
HeaderPairs trace_header_pairs(HeaderPairs &&headers);
// The pairs as a JSON object (a later duplicate name wins).
nlohmann::json trace_headers_object(const HeaderPairs &pairs);
// The same, with the names and values moved into the object.
nlohmann::json trace_headers_object(HeaderPairs &&pairs);
// A URL or path with the value of every "key" query parameter replaced by "[redacted]".
std::string redact_url_secrets(std::string_view url);
// Applies the header and URL redaction to a record's "request"."headers",
// "request"."url", "request"."path", "upstream"."url" and "upstream"."baseUrl".
void redact_record_secrets(nlohmann::json &record);

// {"summaryOnly": true} plus the members the dashboard's session list shows.
nlohmann::json trace_record_summary(const nlohmann::json &record);
// A failed exchange: an "error", or a client status of 400 or more; a token count
// ("auxiliary" "count") answered with 404 is not a failure.
bool record_is_failure(const nlohmann::json &record);
// Bytes of the compact JSON text of `value`.
std::uint64_t serialized_json_size(const nlohmann::json &value);
// Frees a record's tree and leaves null. Containers are emptied from the deepest up, each
// value let go where the walk finds it (a plain destruction moves every value of the tree
// onto a list of its own first), with the memory of a level asked for before it is
// walked: a written record's tree went in about 20% less time than with a plain
// destruction. Nesting past `kReleasedDepth` is left to the plain destruction.
inline constexpr int kReleasedDepth = 64;
void release_record_tree(nlohmann::json &record);

}  // namespace tessary::trace
