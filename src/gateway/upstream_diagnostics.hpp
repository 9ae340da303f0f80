#pragma once
// The upstream diagnostics log: one JSON line for every exchange with an upstream that
// failed in transport or was answered with an HTTP error, for support and self-help.
// A line says where (the origin only), how long, which time-outs applied and the chain
// of error texts, with credentials and URL paths scrubbed.
//
// Files in the log root (a directory of mode 0700, reached without symbolic links):
//   upstream-errors.jsonl           one compact JSON object per line, each ended by
//                                   "\n"; mode 0600
//   upstream-errors.previous.jsonl  the previous generation: a line that would take the
//                                   current file past 1 MiB first moves it here,
//                                   replacing the older one
// Every record carries "version" 1, "at" (RFC 3339), "upstreamOrigin", "elapsedMs",
// "connectTimeoutMs", "readTimeoutMs" and "event"; the builders below add the rest.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "gateway/gateway_message.hpp"
#include "net/async_http_client.hpp"

namespace tessary::gateway {

inline constexpr std::uint64_t kDiagnosticsRotateBytes = 1048576;
inline constexpr const char *kDiagnosticsFile = "upstream-errors.jsonl";
inline constexpr const char *kDiagnosticsPreviousFile = "upstream-errors.previous.jsonl";

// Writes records on a thread of its own, one after another, so that no request waits
// for the disk. A record that cannot be written is dropped with one line on standard
// error ("Upstream diagnostic could not be saved."); nothing is retried.
class UpstreamDiagnostics {
 public:
  UpstreamDiagnostics();
  // Writes what was handed over, then stops.
  ~UpstreamDiagnostics();
  UpstreamDiagnostics(const UpstreamDiagnostics &) = delete;
  UpstreamDiagnostics &operator=(const UpstreamDiagnostics &) = delete;

  // Hands the record over and returns at once.
  void append(std::filesystem::path log_root, nlohmann::json record);
  // Waits, at most `limit`, until every record handed over so far is written.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::filesystem::path, nlohmann::json>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Appends one record now (the writer thread's step): checks the log root and both
// files, rotates, appends the line in one write.
Status append_diagnostic_line(const std::filesystem::path &log_root, const nlohmann::json &record);

// "scheme://host[:port]" of a URL, or "[invalid-url]".
std::string diagnostic_origin(std::string_view url);
// Every occurrence of a non-empty secret becomes "[redacted]", every http(s) URL its
// origin, and the value after "Bearer " or "api_key=", "apikey=", "api-key=",
// "token=", "password=", "secret=" (any case) "[redacted]".
std::string redact_diagnostic_text(std::string_view text, const std::vector<std::string> &secrets);

// Common fields of a pass-through record ("protocol" "forwarding", "endpointHash",
// 8 s connect time-out, no read time-out).
nlohmann::json forwarding_diagnostic(std::string_view target_url, std::uint64_t start_ms);

// The identity of a model exchange: its start time and its trace number.
struct TraceIdentity {
  std::uint64_t start_ms = 0;
  std::uint64_t number = 0;
};
// Common fields of a model-request record ("requestId", "protocol", "connectionHash",
// "official", "oauth", 3 s connect and 90 s read time-outs).
nlohmann::json upstream_diagnostic(std::string_view upstream_url, std::uint64_t start_ms, TraceIdentity trace,
                                   std::string_view protocol, std::string_view connection_key, bool official,
                                   bool oauth);

// Adds "event" "upstream_transport_error" with "httpResponseReceived" false and the
// failure's kinds and redacted error chain (its text and at most 8 causes).
void add_upstream_transport_error(nlohmann::json &record, const net::HttpSendFailure &failure,
                                  const std::vector<std::string> &secrets);
// Adds "event" "upstream_http_error", "httpResponseReceived" true, "status", and the
// answer's "x-request-id", "x-oai-request-id" and "cf-ray" when each is at most 128
// ASCII letters, digits, "-", "_" and ":".
void add_upstream_http_error(nlohmann::json &record, unsigned status, const std::vector<net::HttpHeader> &headers);

// Pass-through: a transport failure in `phase` ("request", "response-body" or
// "websocket-handshake"); the secrets are the values of the outgoing headers and, for
// a bearer value, its token alone.
void forwarding_transport_diagnostic(UpstreamDiagnostics &writer, const std::filesystem::path &log_root,
                                     const net::HttpSendFailure &failure, std::string_view target_url,
                                     std::uint64_t start_ms, std::string_view phase,
                                     const http::fields &outgoing_headers);
// Pass-through: records an answer with status 400 to 599, then strips the answer's
// hop-by-hop headers.
void forwarding_http_diagnostic(UpstreamDiagnostics &writer, const std::filesystem::path &log_root, unsigned status,
                                http::fields &answer_headers, std::string_view target_url, std::uint64_t start_ms);

}  // namespace tessary::gateway
