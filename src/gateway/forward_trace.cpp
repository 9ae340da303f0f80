#include "gateway/forward_trace.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_memory.hpp"
#include "base/time_text.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/provider_price.hpp"
#include "clients/client_identity.hpp"
#include "dialects/chat_intake.hpp"
#include "dialects/user_prompt.hpp"
#include "store/settings.hpp"
#include "trace/trace_store.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {

using nlohmann::json;

namespace {

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// The outgoing headers as stored: every value that is one of the request's secrets, and
// every header a subscription account added, is redacted whatever its name; then the
// store's own header rules apply.
json stored_request_headers(const UpstreamHeaders &sent) {
  trace::HeaderPairs pairs;
  pairs.reserve(sent.headers.size());
  const auto listed = [](const std::vector<std::string> &list, const std::string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  for (const net::HttpHeader &header : sent.headers) {
    const bool secret =
        listed(sent.secrets, header.value) || listed(sent.account_header_names, base::lower_ascii(header.name));
    pairs.emplace_back(header.name, secret ? std::string(trace::kRedacted) : header.value);
  }
  return trace::trace_headers_object(trace::trace_header_pairs(std::move(pairs)));
}

json context_changes(const TraceRecordInput &in, bool compact) {
  const ForwardValues &v = in.values;
  json changes = json::object();
  base::put_json_member(changes, "clientModel", in.prepared.client_model);
  base::put_json_member(changes, "clientProtocol", v.client_label);
  base::put_json_member(changes, "upstreamProtocol", v.upstream_protocol);
  base::put_json_member(changes, "transformed", v.transformed);
  base::put_json_member(changes, "historyRestored", in.prepared.history_restored);
  base::put_json_member(changes, "modelRemapped", in.prepared.model_remapped);
  if (in.model_override) {
    json &service_switch = base::put_json_member(changes, "serviceSwitch", json::object());
    base::put_json_member(service_switch, "providerId", v.target->provider.id);
    base::put_json_member(service_switch, "providerName", v.target->provider.display_name);
    base::put_json_member(service_switch, "model", *in.model_override);
  }
  if (in.sent_headers.omitted_version)
    base::put_json_member(changes, "omittedUpstreamHeaders", json::array({"version"}));
  if (in.origin != nullptr && in.origin->protocol == "gemini") {
    json notes = json::array();
    if (base::json_path(in.origin->body, "/generationConfig/topK") != nullptr)
      notes.push_back("topK 无跨协议等价项，使用上游采样规则");
    if (base::json_path(in.origin->body, "/generationConfig/thinkingConfig/includeThoughts") != nullptr)
      notes.push_back("展示上游提供的思考摘要，不生成或估算隐藏思考内容");
    if (!notes.empty()) base::put_json_member(changes, "conversionNotes", std::move(notes));
  }
  if (compact) base::put_json_member(changes, "compactionMode", v.compaction_emulated ? "gateway-summary" : "upstream");
  return changes;
}

// A target's connection as the catalog reads it, and its catalog identity (a digest of
// its address and key). A target never changes once made, so each io thread keeps the
// last few it served instead of writing the connection out and digesting it per request.
struct TargetConnection {
  const RouteTarget *address = nullptr;
  std::weak_ptr<const RouteTarget> target;
  json document;
  std::string identity;
};

const TargetConnection &target_connection(const RouteTargetPtr &target) {
  constexpr std::size_t kRememberedTargets = 4;
  thread_local std::array<TargetConnection, kRememberedTargets> remembered;
  thread_local std::size_t next_slot = 0;
  const auto same = [&](const TargetConnection &entry) {
    return entry.address == target.get() && !entry.target.expired() && !entry.target.owner_before(target) &&
           !target.owner_before(entry.target);
  };
  for (const TargetConnection &entry : remembered)
    if (same(entry)) return entry;
  TargetConnection &slot = remembered[next_slot];
  next_slot = (next_slot + 1) % kRememberedTargets;
  slot.address = target.get();
  slot.target = target;
  slot.document = store::write_provider(target->provider);
  slot.identity = catalog::connection_cache_key(slot.document);
  return slot;
}

void add_prices(json &record, const trace::TraceStoreHandle &store, const std::filesystem::path &data_root,
                const json &connection, const std::string &model) {
  if (!store) return;
  std::optional<json> provider_price = catalog::provider_price_for_request(data_root, connection, model);
  if (provider_price) {
    record["providerPrice"] = *provider_price;
    return;
  }
  record["referencePriceVersion"] = 1;
  record["referencePrice"] = trace::price_lookup(*store, model);
}

// The body as sent, for the record: a body the caller gave up is moved in, the
// translated one (`taken` is then set) or the untranslated one, leaving its model for
// `PreparedRequest::sent_model`; any other is copied.
json record_sent_body(const TraceRecordInput &in, bool &taken) {
  json *translated = in.translated_to_take;
  if (translated != nullptr && !translated->is_null() && translated == &in.prepared.translated) {
    taken = true;
    return take_keeping_model(*translated);
  }
  json *body = in.body_to_take;
  if (body != nullptr && in.prepared.translated.is_null() && body == &in.prepared.body && !body->is_null())
    return take_keeping_model(*body);
  return in.prepared.sent_body();
}

// The record while the store keeps usage only (trace_record.hpp): what the usage
// summary, the retired-model note, the warm-up test and the continuation read; no
// bodies, headers or prompt.
json build_lean_trace_record(const TraceRecordInput &in, const trace::TraceStoreHandle &store,
                             const std::filesystem::path &data_root) {
  const ForwardValues &v = in.values;
  const store::Provider &provider = v.target->provider;
  const std::int64_t start = static_cast<std::int64_t>(v.start_ms);
  const std::string model = in.prepared.sent_model();
  const json &sent = in.prepared.sent_body();
  json record = json::object();
  record[trace::kLeanRecordMember] = true;
  record["startedAt"] = base::unix_ms_to_rfc3339(start);
  record["startedAtMs"] = start;
  record["source"] = v.client_name;
  record["provider"] = {{"id", provider.id}};
  record["request"] = {{"method", std::string(in.method)},
                       {"model", model},
                       {"body", trace::pricing_body_view(in.origin != nullptr ? in.origin->body : sent)}};
  record["upstream"] = {{"statusCode", in.upstream_status}};
  if (in.origin != nullptr) record["upstream"]["requestBody"] = trace::pricing_body_view(sent);
  record["contextChanges"] = {{"clientModel", in.prepared.client_model}};
  const TargetConnection &connection = target_connection(v.target);
  record["catalogIdentity"] = connection.identity;
  add_prices(record, store, data_root, connection.document, model);
  return record;
}

}  // namespace

trace::HeaderPairs upstream_header_pairs(const std::vector<net::HttpHeader> &headers) {
  trace::HeaderPairs out;
  for (const net::HttpHeader &header : headers) {
    const std::string name = base::lower_ascii(header.name);
    if (name == "authorization" || name == "x-api-key" || name == "x-goog-api-key" || name == "cookie" ||
        name == "proxy-authorization" || name == "set-cookie")
      continue;
    out.emplace_back(header.name, is_visible_text(header.value) ? header.value : std::string());
  }
  return out;
}

std::optional<std::uint64_t> translated_body_bytes(const PreparedRequest &prepared,
                                                   const trace::TraceStoreHandle &store) {
  if (!store || store->lean_records.load(std::memory_order_relaxed) || prepared.translated.is_null())
    return std::nullopt;
  return base::json_held_bytes(prepared.translated);
}

json build_trace_record(const TraceRecordInput &in, const trace::TraceStoreHandle &store,
                        const std::filesystem::path &data_root) {
  return build_head_record(in, store, data_root).record;
}

HeadRecord build_head_record(const TraceRecordInput &in, const trace::TraceStoreHandle &store,
                             const std::filesystem::path &data_root) {
  if (store && store->lean_records.load(std::memory_order_relaxed))
    return {build_lean_trace_record(in, store, data_root), std::nullopt};
  const ForwardValues &v = in.values;
  const store::Provider &provider = v.target->provider;
  const std::int64_t start = static_cast<std::int64_t>(v.start_ms);
  const std::string model = in.prepared.sent_model();
  // A request that came in another dialect is described as the client sent it: its
  // protocol, path and body, with the body as sent upstream kept beside them.
  const Origin *origin = in.origin;
  const bool compact = in.path.ends_with("/responses/compact") || v.compaction_emulated;
  bool taken = false;
  // Read before the body is put in the record, which may take it from `in.prepared`.
  const json &prompt_body = origin != nullptr ? origin->body : in.prepared.body;
  std::string prompt = dialects::extract_first_user_prompt(prompt_body);
  json record = json::object();
  base::put_json_member(record, "id", "trace-" + std::to_string(v.start_ms) + "-" + std::to_string(in.trace_number));
  base::put_json_member(record, "startedAt", base::unix_ms_to_rfc3339(start));
  base::put_json_member(record, "startedAtMs", start);
  base::put_json_member(record, "source", v.client_name);
  base::put_json_member(record, "clientConversationKey", v.conversation_key);
  base::put_json_member(record, "protocol",
                        origin != nullptr   ? origin->protocol
                        : v.messages_client ? "anthropic-messages"
                                            : "openai-responses");
  base::put_json_member(record, "captureMode", "reverse-proxy");
  json &provider_part = base::put_json_member(record, "provider", json::object());
  base::put_json_member(provider_part, "id", provider.id);
  base::put_json_member(provider_part, "name", provider.display_name);
  base::put_json_member(provider_part, "connectionId", provider.id);
  // The method is the request's own: a model list is a GET, and a record saying otherwise
  // would misdescribe the exchange it documents.
  json &request = base::put_json_member(record, "request", json::object());
  base::put_json_member(request, "method", std::string(in.method));
  base::put_json_member(request, "path", origin != nullptr ? origin->path : std::string(in.path));
  base::put_json_member(request, "url", origin != nullptr ? origin->path : in.prepared.url);
  base::put_json_member(request, "headers", stored_request_headers(in.sent_headers));
  // Two prvalues, so that a taken body is moved into the record (a conditional with a
  // const lvalue on one side would be const and copied).
  base::put_json_member(request, "body", origin != nullptr ? json(origin->body) : record_sent_body(in, taken));
  base::put_json_member(request, "model", model);
  base::put_json_member(record, "apiType",
                        origin != nullptr   ? origin->protocol
                        : v.messages_client ? "messages"
                                            : "responses");
  json &upstream = base::put_json_member(record, "upstream", json::object());
  base::put_json_member(upstream, "baseUrl", in.cursor_wire != nullptr ? in.cursor_wire->base_url : provider.base_url);
  base::put_json_member(upstream, "url", in.cursor_wire != nullptr ? in.cursor_wire->url : in.prepared.url);
  base::put_json_member(upstream, "connectionId", provider.id);
  base::put_json_member(upstream, "statusCode", in.upstream_status);
  if (in.cursor_wire != nullptr) {
    base::put_json_member(upstream, "transport", "cursor-connect-protobuf");
    base::put_json_member(upstream, "transportRequest", in.cursor_wire->transport_request);
  }
  json &response = base::put_json_member(record, "response", json::object());
  base::put_json_member(response, "statusCode", in.upstream_status);
  base::put_json_member(response, "headers", trace::trace_headers_object(upstream_header_pairs(in.upstream_headers)));
  base::put_json_member(record, "timings", json::object());
  if (!prompt.empty()) base::put_json_member(record, "clientFirstPrompt", std::move(prompt));
  base::put_json_member(record, "compact", compact);
  base::put_json_member(record, "contextChanges", context_changes(in, compact));
  if (origin != nullptr) {
    base::put_json_member(record, "sourceLabel", clients::client_display_label(origin->client));
    // A native Chat Completions body went upstream as it came; the record still shows
    // the Responses form every other request is normalised to.
    Result<json> view = v.native_chat ? dialects::chat_to_responses_request(in.prepared.body) : Result<json>(json());
    base::put_json_member(record, "normalizedRequest",
                          v.native_chat && view.ok() ? std::move(*view) : in.prepared.body);
    base::put_json_member(upstream, "requestBody", record_sent_body(in, taken));
  }
  const TargetConnection &connection = target_connection(v.target);
  base::put_json_member(record, "catalogIdentity", connection.identity);
  add_prices(record, store, data_root, connection.document, model);
  // Counted now, while the record is fresh; a taken body was counted before it moved.
  std::optional<std::uint64_t> head_bytes;
  if (!taken)
    head_bytes = trace::head_members_held_bytes(record);
  else if (in.translated_bytes)
    head_bytes = trace::head_members_held_bytes(record, origin != nullptr ? "upstream" : "request",
                                                origin != nullptr ? "requestBody" : "body", *in.translated_bytes);
  return {std::move(record), head_bytes};
}

}  // namespace tessary::gateway
