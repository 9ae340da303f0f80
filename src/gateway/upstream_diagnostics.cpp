/*
 * Turns failed upstream exchanges into JSON records, scrubs their error texts and appends them to
 * a log kept as two generations. The forwarding functions at the end build a record from the
 * common fields, add what is special to the failure and hand it to UpstreamDiagnostics::append.
 * That only queues it; the writer's thread takes records in order and passes each to
 * append_diagnostic_line. The queue and its two flags are guarded by one mutex, and one condition
 * variable announces both new work and finished work.
 */
#include "gateway/upstream_diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <re2/re2.h>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "gateway/gateway_messages.hpp"
#include "net/url_parts.hpp"
#include "platform/event_log.hpp"
#include "platform/file_io.hpp"
#include "store/credential_store.hpp"
#include "store/state_files.hpp"

namespace tessary::gateway {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxErrorCauses = 8;
constexpr std::size_t kMaxRequestIdBytes = 128;

// If the clock now reads less than start_ms, the elapsed time is 0. The subtraction is unsigned,
// so 1000 - 1500 would otherwise wrap to a huge number.
json common_fields(std::string_view url, std::uint64_t start_ms) {
  const std::uint64_t now = base::now_unix_ms();
  return {{"version", 1},
          {"at", base::unix_ms_to_rfc3339(static_cast<std::int64_t>(now))},
          {"upstreamOrigin", diagnostic_origin(url)},
          {"elapsedMs", now >= start_ms ? now - start_ms : 0}};
}

json error_chain(const net::HttpSendFailure &failure, const std::vector<std::string> &secrets) {
  json chain = json::array({redact_diagnostic_text(failure.message, secrets)});
  for (std::size_t i = 0; i < failure.causes.size() && i < kMaxErrorCauses; ++i)
    chain.push_back(redact_diagnostic_text(failure.causes[i], secrets));
  return chain;
}

void add_failure_kinds(json &record, const net::HttpSendFailure &failure, const std::vector<std::string> &secrets) {
  record["timeout"] = failure.timeout;
  record["connect"] = failure.connect;
  record["requestBuild"] = failure.request_build;
  record["errorChain"] = error_chain(failure, secrets);
}

// An accepted value goes into the log without redaction, which is why length and characters are
// held so tight. An empty value passes and is recorded as an empty string.
bool is_request_id(std::string_view value) {
  if (value.size() > kMaxRequestIdBytes) return false;
  for (char c : value) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

// Missing is fine; anything there must be a plain file.
Status check_log_file(const fs::path &path) {
  // lstat examines the path itself, so a symbolic link fails the regular-file test below instead
  // of being followed to its target.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return fail(kDiagnosticPathNotFile);
  }
  if (!S_ISREG(st.st_mode)) return fail(kDiagnosticPathNotFile);
  return ok_status();
}

Status rotate_if_full(const fs::path &current, const fs::path &previous, std::size_t line_size) {
  struct stat st;
  // With no current file there is nothing to move, and append_line creates one.
  if (::lstat(current.c_str(), &st) != 0) return ok_status();
  // The new line counts toward the limit: a file of 1048000 bytes still takes a line of 576 bytes,
  // but one of 577 rotates it first.
  if (static_cast<std::uint64_t>(st.st_size) + line_size <= kDiagnosticsRotateBytes) return ok_status();
  // ENOENT is the normal case before the first rotation, when no previous generation exists.
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return fail(kDiagnosticRotationFailed);
  if (::rename(current.c_str(), previous.c_str()) != 0) return fail(kDiagnosticRotationFailed);
  return store::check_private_path(previous, false);
}

Status append_line(const fs::path &current, const std::string &line) {
  // O_NOFOLLOW refuses a symbolic link put in place after check_log_file looked. O_APPEND puts the
  // line at the end of whatever the file holds at that moment.
  platform::UniqueFd fd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(kDiagnosticOpenFailed);
  // The mode given to open counts only when the file is created, and the umask can narrow it; this
  // sets it on an existing file too.
  if (::fchmod(fd.get(), 0600) != 0) return fail(kDiagnosticNotPrivate);
  const ssize_t written = ::write(fd.get(), line.data(), line.size());
  // A short write is a failure like -1. The size is cast to the signed type so that -1 is not
  // compared as a huge unsigned number.
  if (written != static_cast<ssize_t>(line.size())) return fail(kDiagnosticWriteFailed);
  return ok_status();
}

}  // namespace

// ---- the writer ----

UpstreamDiagnostics::UpstreamDiagnostics() : thread_([this] { run(); }) {}

// The flag is set under the mutex so that the writer cannot test its condition, miss the change
// and then sleep through the notification. join then waits while run empties the queue, so
// destruction can take as long as the remaining disk writes.
UpstreamDiagnostics::~UpstreamDiagnostics() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void UpstreamDiagnostics::append(fs::path log_root, json record) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(log_root), std::move(record));
  }
  changed_.notify_all();
}

bool UpstreamDiagnostics::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because the record being written has already left it; busy_
  // covers that one. The result is false when the limit passes first.
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

void UpstreamDiagnostics::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The condition is tested before sleeping, so records queued while the previous one was being
    // written are picked up without a further notification.
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    auto [root, record] = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, so wait_idle cannot find the queue empty and the writer
    // idle while this record is still on its way to disk.
    busy_ = true;
    // The disk work runs unlocked; otherwise append would make its caller wait for it.
    lock.unlock();
    if (!append_diagnostic_line(root, record).ok()) platform::log_event("Upstream diagnostic could not be saved.");
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

Status append_diagnostic_line(const fs::path &log_root, const json &record) {
  // The error is dropped because the checks that follow judge the directory as it then stands,
  // whether it was just made or was there before.
  std::error_code ignored;
  fs::create_directories(log_root, ignored);
  auto canonical = store::path_is_canonical(log_root);
  if (!canonical.ok() || !*canonical) return fail(kDiagnosticDirNotPhysical);
  TSY_TRY(store::check_private_path(log_root, true));
  const fs::path current = log_root / kDiagnosticsFile;
  const fs::path previous = log_root / kDiagnosticsPreviousFile;
  TSY_TRY(check_log_file(current));
  // Both files are checked before rotation, since rotation deletes one and renames the other.
  TSY_TRY(check_log_file(previous));
  // Serialized before rotating because the byte count, newline included, decides whether the line
  // still fits.
  const std::string line = base::wire_json(record) + "\n";
  TSY_TRY(rotate_if_full(current, previous, line.size()));
  return append_line(current, line);
}

// ---- texts ----

std::string diagnostic_origin(std::string_view url) {
  auto parts = net::parse_url_parts(url);
  if (!parts) return "[invalid-url]";
  return net::url_origin(*parts);
}

// Works in three passes: the known secrets, then URLs cut to their origins, then values that
// follow a telltale label. The first pass sees the text unchanged, so a secret inside a URL path
// is still found whole.
std::string redact_diagnostic_text(std::string_view text, const std::vector<std::string> &secrets) {
  std::string out(text);
  for (const auto &secret : secrets) {
    // An empty string is found at every position, so it would match without end.
    if (secret.empty()) continue;
    // The search resumes 10 bytes on, the length of "[redacted]". Without that, a secret such as
    // "red" would be found again inside its own replacement, forever.
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
      out.replace(at, secret.size(), "[redacted]");
  }

  static const RE2 url_pattern(R"((https?://[^\s<>"')]+))");
  std::string with_origins;
  re2::StringPiece rest(out);
  re2::StringPiece match;
  // Marks the first byte of out not yet carried over. Each round appends the text before the
  // match, then the origin, and steps past the URL. The pointers refer into out, so out must not
  // change during the loop.
  const char *copied = out.data();
  while (RE2::FindAndConsume(&rest, url_pattern, &match)) {
    with_origins.append(copied, static_cast<std::size_t>(match.data() - copied));
    with_origins += diagnostic_origin(std::string_view(match.data(), match.size()));
    copied = match.data() + match.size();
  }
  with_origins.append(copied, static_cast<std::size_t>(out.data() + out.size() - copied));

  // The first group keeps the label and \1 puts it back: "token=abc&x=1" becomes
  // "token=[redacted]&x=1". A value ends at white space, a comma, a semicolon or an ampersand.
  static const RE2 credential_pattern(R"((?i)(bearer\s+|(?:api[_-]?key|token|password|secret)=)[^\s,;&]+)");
  RE2::GlobalReplace(&with_origins, credential_pattern, "\\1[redacted]");
  return with_origins;
}

// ---- records ----

json forwarding_diagnostic(std::string_view target_url, std::uint64_t start_ms) {
  json record = common_fields(target_url, start_ms);
  record["protocol"] = "forwarding";
  // The hash lets lines about the same endpoint be matched while its path stays out of the log.
  record["endpointHash"] = base::sha256_hex(target_url);
  record["connectTimeoutMs"] = 8000;
  record["readTimeoutMs"] = nullptr;
  return record;
}

json upstream_diagnostic(std::string_view upstream_url, std::uint64_t start_ms, TraceIdentity trace,
                         std::string_view protocol, std::string_view connection_key, bool official, bool oauth) {
  json record = common_fields(upstream_url, start_ms);
  // A trace with start 5000 and number 7 gives "trace-5000-7".
  record["requestId"] = "trace-" + std::to_string(trace.start_ms) + "-" + std::to_string(trace.number);
  record["protocol"] = protocol;
  record["connectionHash"] = base::sha256_hex(connection_key);
  record["official"] = official;
  record["oauth"] = oauth;
  record["connectTimeoutMs"] = 3000;
  record["readTimeoutMs"] = 90000;
  return record;
}

void add_upstream_transport_error(json &record, const net::HttpSendFailure &failure,
                                  const std::vector<std::string> &secrets) {
  record["event"] = "upstream_transport_error";
  record["httpResponseReceived"] = false;
  add_failure_kinds(record, failure, secrets);
}

void add_upstream_http_error(json &record, unsigned status, const std::vector<net::HttpHeader> &headers) {
  record["event"] = "upstream_http_error";
  record["httpResponseReceived"] = true;
  record["status"] = status;
  for (const char *name : {"x-request-id", "x-oai-request-id", "cf-ray"}) {
    for (const auto &header : headers) {
      // The comparison is exact, so only header names already in lower case are found. The first
      // header of a name settles it: if its value is refused, a later duplicate is not tried.
      if (header.name != name) continue;
      if (is_request_id(header.value)) record[name] = header.value;
      break;
    }
  }
}

void forwarding_transport_diagnostic(UpstreamDiagnostics &writer, const fs::path &log_root,
                                     const net::HttpSendFailure &failure, std::string_view target_url,
                                     std::uint64_t start_ms, std::string_view phase,
                                     const http::fields &outgoing_headers) {
  std::vector<std::string> secrets;
  for (const auto &field : outgoing_headers) {
    std::string_view value(field.value().data(), field.value().size());
    secrets.emplace_back(value);
    // The token alone may appear in an error text too.
    if (value.starts_with("Bearer ")) secrets.emplace_back(value.substr(7));
  }
  json record = forwarding_diagnostic(target_url, start_ms);
  record["event"] = "forwarding_transport_error";
  record["phase"] = phase;
  // Of the phases, only a failure while reading the body means that an answer had begun to arrive.
  record["httpResponseReceived"] = phase == "response-body";
  add_failure_kinds(record, failure, secrets);
  writer.append(log_root, std::move(record));
}

void forwarding_http_diagnostic(UpstreamDiagnostics &writer, const fs::path &log_root, unsigned status,
                                http::fields &answer_headers, std::string_view target_url, std::uint64_t start_ms) {
  if (status >= 400 && status <= 599) {
    json record = forwarding_diagnostic(target_url, start_ms);
    record["event"] = "forwarding_http_error";
    record["httpResponseReceived"] = true;
    record["status"] = status;
    writer.append(log_root, std::move(record));
  }
  // Runs for every status: a 200 leaves no record but still loses these headers.
  strip_hop_by_hop_headers(answer_headers);
}

}  // namespace tessary::gateway
