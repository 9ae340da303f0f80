#pragma once
// The trace record of one forwarded exchange, filled from the request side when the
// answer head arrives; the trace capture adds the bodies, usage, cost and "completedAt"
// when the answer ends. Keys (stored with sorted keys, like every stored JSON map):
//   "id" "trace-{start ms}-{trace number}", "startedAt", "startedAtMs",
//   "source", "clientConversationKey", "protocol", "captureMode" "reverse-proxy",
//   "provider" {"id","name","connectionId"},
//   "request" {"method","path","url","headers","body","model"}, "apiType",
//   "upstream" {"baseUrl","url","connectionId","statusCode"}, "response" {"statusCode","headers"},
//   "timings" {}, "clientFirstPrompt", "compact", "contextChanges", "catalogIdentity",
//   "providerPrice" or "referencePriceVersion" + "referencePrice";
// for a request that came in another dialect also "sourceLabel", "normalizedRequest"
// and "upstream"."requestBody"; for a Cursor exchange "upstream" names the agent RPC
// and adds "transport" and "transportRequest".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/cursor_path.hpp"
#include "gateway/gateway_message.hpp"
#include "gateway/request_preparation.hpp"
#include "gateway/upstream_headers.hpp"
#include "net/async_http_client.hpp"
#include "trace/record/trace_record.hpp"
#include "trace/trace_store.hpp"

namespace tessary::gateway {

// The answer's headers in order, without "authorization", "x-api-key",
// "x-goog-api-key", "cookie", "proxy-authorization" and "set-cookie"; a value that is
// not visible text becomes "".
trace::HeaderPairs upstream_header_pairs(const std::vector<net::HttpHeader> &headers);

struct TraceRecordInput {
  const ForwardValues &values;
  const PreparedRequest &prepared;
  const UpstreamHeaders &sent_headers;
  std::string_view method;
  std::string_view path;
  const Origin *origin = nullptr;  // set for requests that came in another dialect
  const std::optional<std::string> &model_override;
  std::uint64_t trace_number = 0;
  int upstream_status = 0;
  const std::vector<net::HttpHeader> &upstream_headers;
  const CursorWire *cursor_wire = nullptr;  // set for a Cursor exchange
  // The translated body (`prepared.translated`), taken into the record instead of copied
  // when nothing reads it afterwards but its "model", which is all it keeps.
  nlohmann::json *translated_to_take = nullptr;
  // The untranslated body (`prepared.body`), taken the same way when the caller reads
  // nothing of it afterwards but its "model".
  nlohmann::json *body_to_take = nullptr;
  // What the translated body holds (`translated_body_bytes`), counted while it was fresh:
  // a record that takes the body counts it from here instead of walking it again.
  std::optional<std::uint64_t> translated_bytes;
};

// The record as it stands at the answer head, with what its head members hold
// (trace::head_members_held_bytes) when that was counted.
struct HeadRecord {
  nlohmann::json record;
  std::optional<std::uint64_t> head_member_bytes;
};

// What the translated body of `prepared` holds, for the full record that will take it:
// counted right after the translation. None without a translated body or full records.
std::optional<std::uint64_t> translated_body_bytes(const PreparedRequest &prepared,
                                                   const trace::TraceStoreHandle &store);

// The record as it stands at the answer head. Prices are read from `store` under its
// lock; none are set without a store.
nlohmann::json build_trace_record(const TraceRecordInput &input, const trace::TraceStoreHandle &store,
                                  const std::filesystem::path &data_root);
// The same, with its head members counted while they are fresh (a full record only).
HeadRecord build_head_record(const TraceRecordInput &input, const trace::TraceStoreHandle &store,
                             const std::filesystem::path &data_root);

}  // namespace tessary::gateway
