/*
 * Filters headers and masks credentials for a record, and derives smaller things from one: the
 * dashboard summary, the pricing view of a body, the failure test and the size. The header name
 * tests are shared by trace_header_pairs, which works on pairs, and redact_record_secrets, which
 * works on a record's JSON, so a name added to them takes effect in both. trace_record_summary
 * copies headers and URLs as they stand, so redaction has to come before it. No state is kept
 * between calls. release_record_tree leaves null behind, so it has to be the last use of a
 * record's contents.
 */
#include "trace/record/trace_record.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/normalised_usage.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;

bool is_dropped_header(std::string_view name) {
  return base::equals_ignoring_ascii_case(name, "authorization") ||
         base::equals_ignoring_ascii_case(name, "set-cookie");
}

bool is_secret_header(std::string_view name) {
  for (std::string_view secret : {"x-api-key", "api-key", "x-goog-api-key", "cookie", "proxy-authorization",
                                  "chatgpt-account-id", "x-xai-token-auth"}) {
    if (base::equals_ignoring_ascii_case(name, secret)) return true;
  }
  return false;
}

// Tab counts as visible; the other control characters, DEL and bytes from 0x80 up do not. A single
// accented letter in UTF-8 is therefore enough for trace_header_pairs to blank the whole value.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

void redact_string_member(json &object, const char *name) {
  if (!object.is_object()) return;
  auto it = object.find(name);
  // Only a query can hold a secret: a URL without one stays as it is.
  if (it == object.end() || !it->is_string()) return;
  const std::string &url = it->get_ref<const std::string &>();
  // redact_url_secrets builds a new string, so the text `url` refers to has been read in full
  // before the assignment replaces it.
  if (url.find('?') != std::string::npos) *it = redact_url_secrets(url);
}

void copy_member(const json &from, json &to, const char *name) {
  if (!from.is_object()) return;
  auto it = from.find(name);
  if (it != from.end()) to[name] = *it;
}

void copy_members(const json &record, json &summary, const char *parent, std::initializer_list<const char *> names) {
  auto from = record.find(parent);
  if (from == record.end() || !from->is_object()) return;
  json part = json::object();
  for (const char *name : names) copy_member(*from, part, name);
  // A parent that has none of the named members is left out of the summary instead of appearing as
  // an empty object.
  if (!part.empty()) summary[parent] = std::move(part);
}

// Asks for the block a value keeps its contents in (its members, elements or text).
void prefetch_held_block(json &value) {
  const void *block = nullptr;
  if (value.is_object())
    block = &value.get_ref<json::object_t &>();
  else if (value.is_array())
    block = &value.get_ref<json::array_t &>();
  else if (value.is_string())
    block = &value.get_ref<std::string &>();
  if (block != nullptr) __builtin_prefetch(block);
}

// Empties the containers under `value` from the deepest up; what is below `depth`
// levels goes with its container. A written record's memory is seldom in the cache any
// more: the blocks of all children are asked for before the first is walked, so that
// their loads overlap instead of waiting one by one.
void release_record_children(json &value, int depth) {
  // Bounds the recursion on deeply nested input. The record itself is depth 0, so a container at
  // depth 64 is not walked but destroyed when its parent at depth 63 is cleared.
  if (depth >= kReleasedDepth) return;
  if (value.is_object()) {
    auto &members = value.get_ref<json::object_t &>();
    for (auto &member : members) prefetch_held_block(member.second);
    for (auto &member : members) {
      if (member.second.is_structured()) release_record_children(member.second, depth + 1);
    }
    // Clearing comes after the walk, so the containers destroyed here are already empty unless
    // they lie at the depth limit.
    members.clear();
  } else if (value.is_array()) {
    auto &items = value.get_ref<json::array_t &>();
    for (json &item : items) prefetch_held_block(item);
    for (json &item : items) {
      if (item.is_structured()) release_record_children(item, depth + 1);
    }
    items.clear();
  }
}

}  // namespace

HeaderPairs trace_header_pairs(const HeaderPairs &headers) { return trace_header_pairs(HeaderPairs(headers)); }

HeaderPairs trace_header_pairs(HeaderPairs &&headers) {
  std::size_t kept = 0;
  for (auto &pair : headers) {
    auto &[name, value] = pair;
    if (is_dropped_header(name)) continue;
    // Tested before the ASCII check, so a credential with unusual bytes still reads as redacted
    // and not as an empty value.
    if (is_secret_header(name))
      value = kRedacted;
    else if (!is_visible_ascii(value))
      value.clear();
    // Kept pairs close the gaps in their original order: with accept, authorization, host, the
    // first stays and host moves from slot 2 to slot 1. The address test avoids moving a pair onto
    // itself, which could lose its strings.
    if (&headers[kept] != &pair) headers[kept] = std::move(pair);
    ++kept;
  }
  headers.resize(kept);
  return std::move(headers);
}

json trace_headers_object(const HeaderPairs &pairs) { return trace_headers_object(HeaderPairs(pairs)); }

json trace_headers_object(HeaderPairs &&pairs) {
  json out = json::object();
  json::object_t &members = out.get_ref<json::object_t &>();
  // Names are compared byte for byte here, unlike in the filter: "Accept" and "accept" stay two
  // members.
  for (auto &[name, value] : pairs) members.insert_or_assign(std::move(name), std::move(value));
  return out;
}

// Copies the URL piece by piece and replaces only the matching values, so order, spelling and
// fragment survive: "/m?alt=sse&KEY=abc#top" becomes "/m?alt=sse&KEY=[redacted]#top".
std::string redact_url_secrets(std::string_view url) {
  auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  auto fragment = url.find('#', query);
  std::string_view params =
      url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1);
  std::string out(url.substr(0, query + 1));
  std::size_t start = 0;
  // The bound includes the size itself so that a trailing "&" ends in one last empty piece. For
  // "a=1&", start reaches 4, the length, and that pass adds nothing.
  while (start <= params.size()) {
    std::size_t end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    std::string_view param = params.substr(start, end - start);
    auto eq = param.find('=');
    std::string_view name = param.substr(0, eq);
    // A bare "key" without "=" has no value to hide and is copied as it is.
    if (eq != std::string_view::npos && base::lower_ascii(name) == "key") {
      out.append(name).append("=").append(kRedacted);
    } else {
      out.append(param);
    }
    if (end < params.size()) out += '&';
    start = end + 1;
  }
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

void redact_record_secrets(json &record) {
  if (!record.is_object()) return;
  auto request = record.find("request");
  if (request != record.end() && request->is_object()) {
    auto headers = request->find("headers");
    if (headers != request->end() && headers->is_object()) {
      // In place: most headers stay as they are.
      auto &members = headers->get_ref<json::object_t &>();
      // erase returns the next member, so the iterator is advanced by hand only when the current
      // one is kept.
      for (auto it = members.begin(); it != members.end();) {
        if (is_dropped_header(it->first)) {
          it = members.erase(it);
          continue;
        }
        // The value is replaced whatever its JSON type. Values that are not visible ASCII are not
        // blanked here, unlike in trace_header_pairs.
        if (is_secret_header(it->first)) it->second = kRedacted;
        ++it;
      }
    }
    redact_string_member(*request, "url");
    redact_string_member(*request, "path");
  }
  auto upstream = record.find("upstream");
  if (upstream != record.end() && upstream->is_object()) {
    redact_string_member(*upstream, "url");
    redact_string_member(*upstream, "baseUrl");
  }
}

json trace_record_summary(const json &record) {
  json summary = {{"summaryOnly", true}};
  if (!record.is_object()) return summary;
  for (const char *name : {"id",
                           "sessionId",
                           "physicalSessionId",
                           "turn",
                           "logicalTurn",
                           "mainOrdinal",
                           "startedAt",
                           "startedAtMs",
                           "completedAt",
                           "durationMs",
                           "source",
                           "client",
                           "clientConversationKey",
                           "provider",
                           "providerTransition",
                           "auxiliary",
                           "subagent",
                           "subagentInfo",
                           "compact",
                           "routedBy",
                           "usage",
                           "costSnapshot",
                           "error"}) {
    copy_member(record, summary, name);
  }
  // The bodies are not listed, which keeps a summary small however long the exchange was.
  copy_members(record, summary, "request", {"model", "apiType", "method", "path", "headers"});
  copy_members(record, summary, "response", {"statusCode", "statusMessage", "protocolEnded", "bodyEnded"});
  copy_members(record, summary, "upstream", {"baseUrl", "url"});
  return summary;
}

bool is_lean_record(const json &record) {
  const json *lean = base::json_member(record, kLeanRecordMember);
  // Only the boolean true counts; a 1 or the string "true" does not make a record lean.
  return lean != nullptr && *lean == true;
}

json pricing_body_view(const json &body) {
  if (!body.is_object()) return body;
  json view = json::object();
  if (const json *caching = base::json_member(body, "caching")) view["caching"] = *caching;
  if (dialects::requests_one_hour_cache(body)) view["cache_control"] = {{"ttl", "1h"}};
  // Only the boolean false is carried over; true, null or 0 leaves the member out.
  if (const json *generate = base::json_member(body, "generate"); generate && *generate == false)
    view["generate"] = false;
  return view;
}

bool record_is_failure(const json &record) {
  if (!record.is_object()) return false;
  // Stands for no numeric status; being below 400, it never makes a record a failure by itself.
  std::int64_t status = -1;
  auto response = record.find("response");
  if (response != record.end() && response->is_object()) {
    auto code = response->find("statusCode");
    if (code != response->end() && code->is_number()) status = code->get<std::int64_t>();
  }
  auto auxiliary = record.find("auxiliary");
  // Comes before the error test, so a token count answered with 404 is no failure even when the
  // record also has an "error".
  if (auxiliary != record.end() && *auxiliary == "count" && status == 404) return false;
  auto error = record.find("error");
  if (error != record.end() && !error->is_null()) return true;
  return status >= 400;
}

// Builds the whole text just to measure it, so the cost grows with the value.
std::uint64_t serialized_json_size(const json &value) { return base::wire_json(value).size(); }

void release_record_tree(json &record) {
  release_record_children(record, 0);
  // The temporary takes the emptied root and destroys it, leaving null in `record`.
  json().swap(record);
}

}  // namespace tessary::trace
