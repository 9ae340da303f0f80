/*
 * Sends HTTP requests through libcurl and hands the answer back whole or in pieces. http_fetch is
 * built on HttpExchange, whose open picks a transport engine, starts it and returns once the final
 * answer head is in. The libcurl engine has no thread of its own: open, read, write_body and
 * finish_body move the transfer on the caller's thread, mostly through drive, which alternates a
 * non-blocking step with a bounded wait_io. During a step the libcurl callbacks fill status,
 * headers and unread_ and take pieces from the body queue. A read gives out bytes that have
 * arrived before it reports the end or the first recorded failure.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include <curl/curl.h>

#include "base/ascii_text.hpp"
#include "net/http_exchange_engine.hpp"
#include "net/net_messages.hpp"
#include "platform/descriptor_inheritance.hpp"

namespace tessary::net {
namespace {

using std::chrono::milliseconds;

// One libcurl transfer driven through a multi handle of its own.
class CurlEngine : public detail::ExchangeEngine {
 public:
  using ExchangeEngine::ExchangeEngine;

  // The order matters: destroying the stop callback waits for one still running on another thread,
  // the easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because libcurl uses it without copying.
  ~CurlEngine() override {
    wake_on_cancel_.reset();  // no wake-up may reach the handles being cleaned up
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(header_list_);
  }

 protected:
  Status start(const HttpRequest &request) override;

  // curl_multi_perform calls on_header, on_body and on_upload from inside this step, so the
  // engine's state changes on the calling thread and needs no lock.
  void step() override {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish_transfer(msg->data.result);
    }
  }

  void wait_io(milliseconds wait) override {
    // At least 1 ms, so a remainder that was rounded down to 0 does not turn the loop in drive
    // into a busy spin.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<milliseconds>(wait, milliseconds(1)).count()),
                    nullptr);
  }

  void body_queued() override {
    if (upload_paused_ && !done()) {
      // Cleared before the transfer resumes, so that a new pause recorded by on_upload from then
      // on is not overwritten.
      upload_paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

 private:
  static size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<CurlEngine *>(user);
    const std::string_view line(data, size * count);
    self->note_activity();
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new head, so fields of an interim answer are dropped when the
      // final one begins.
      self->headers.clear();
      const auto space = line.find(' ');
      // The three characters after the first space are the code: "HTTP/1.1 204 No Content" gives
      // 204. A status line without a space gives 0.
      self->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (base::trim_ascii(line).empty()) {
      // A blank line ends a head, but a 1xx head is interim. After 103 and its blank line the wait
      // goes on; after the following 200 and its blank line open may return.
      if (self->status >= 200) self->head_done_ = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Names are stored in lower case because find_header compares them exactly. The first colon
      // splits the line, so "Host: a:8080" keeps "a:8080" as its value.
      self->headers.push_back({base::lower_ascii(base::trim_ascii(line.substr(0, colon))),
                               std::string(base::trim_ascii(line.substr(colon + 1)))});
    }
    return size * count;
  }

  static size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<CurlEngine *>(user);
    self->answer_bytes(data, size * count);
    return self->done() ? 0 : size * count;  // 0 aborts the transfer (size cap)
  }

  static size_t on_upload(char *buffer, size_t size, size_t count, void *user) {
    auto *self = static_cast<CurlEngine *>(user);
    const long n = self->take_body(buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    // With nothing queued and the body still open, the upload is paused rather than ended;
    // body_queued resumes it when write_body or finish_body is called.
    self->upload_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }

  void finish_transfer(CURLcode code) {
    // A transfer that ends well records no failure, which is how take_read tells the end from an
    // error. When on_body aborted at the size cap, too_large is already recorded and the write
    // error reported here does not replace it.
    set_done();
    if (code == CURLE_OK) return;
    set_failure(code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::timeout : HttpFailure::transfer,
                error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(code)));
  }

  CURL *easy_ = nullptr;
  CURLM *multi_ = nullptr;
  curl_slist *header_list_ = nullptr;
  // libcurl keeps a pointer to this buffer, so it has to live as long as the easy handle. Still
  // empty after a failure, it makes finish_transfer use the generic text for the code.
  char error_text_[CURL_ERROR_SIZE] = {};
  bool upload_paused_ = false;
  // Cuts a wait in `wait_io` short when the caller cancels.
  std::optional<std::stop_callback<std::function<void()>>> wake_on_cancel_;
};

Status CurlEngine::start(const HttpRequest &request) {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  // Whichever handle was created is left to the destructor, as on the other early returns below.
  if (easy_ == nullptr || multi_ == nullptr) return fail(kClientCreateFailed);
  // curl_easy_setopt is variadic and reads numbers as long, hence the 0L literals and the casts
  // below. The && chain stops at the first option that is refused.
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy_, option, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, request.url.c_str()) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_ERRORBUFFER, error_text_) &&
            set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_HEADERFUNCTION, &CurlEngine::on_header) &&
            set(CURLOPT_HEADERDATA, this) && set(CURLOPT_WRITEFUNCTION, &CurlEngine::on_body) &&
            set(CURLOPT_WRITEDATA, this) && set(CURLOPT_SOCKOPTFUNCTION, &detail::mark_close_on_exec) &&
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) &&
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (ok && !options_.use_proxy) ok = set(CURLOPT_PROXY, "");
  // The certificates OpenSSL's SSL_CERT_FILE names, when set, as the HTTP/2 transport
  // trusts them; otherwise libcurl's own bundle.
  if (const char *bundle = std::getenv("SSL_CERT_FILE"); ok && bundle != nullptr && *bundle != '\0')
    ok = set(CURLOPT_CAINFO, bundle);
  if (ok && options_.version == HttpVersion::http2)
    ok = set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));

  bool has_content_type = false;
  for (const auto &h : request.headers) {
    has_content_type = has_content_type || base::lower_ascii(h.name) == "content-type";
    // "Name;" is how an empty value is sent; "Name:" would drop the header.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // No 100-continue round trip, and no form content type of the library's own.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  ok = ok && header_list_ != nullptr && set(CURLOPT_HTTPHEADER, header_list_);

  // POST, PUT and PATCH count as having a body even when it is empty, so a length of zero is sent.
  const bool has_body = request.streamed_body || !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  if (ok && request.method == "HEAD") {
    ok = set(CURLOPT_NOBODY, 1L);
  } else if (ok && has_body) {
    ok = set(CURLOPT_POST, 1L);
    if (request.streamed_body) {
      // The total size is not known in advance, so libcurl asks on_upload for bytes until it
      // reports the end.
      ok = ok && set(CURLOPT_READFUNCTION, &CurlEngine::on_upload) && set(CURLOPT_READDATA, this) &&
           set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      // The size has to be set before the copy: without it libcurl would measure the body as a C
      // string and cut it at the first NUL. The copy frees the transfer from the lifetime of
      // request.body.
      ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) &&
           set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
  }
  // CURLOPT_POST alone would send a PUT or PATCH as POST. The custom name changes just the method
  // word, so a DELETE without a body stays a transfer without one.
  if (ok && request.method != "GET" && request.method != "HEAD" && request.method != "POST")
    ok = set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!ok) return fail(kRequestSetupFailedPrefix + std::string(error_text_));
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail(kRequestStartFailed);
  if (options_.cancel.stop_possible()) {
    CURLM *multi = multi_;
    // Runs on the thread that requests the stop; curl_multi_wakeup may be called from another
    // thread. A stop arriving between the check in drive and the poll is not lost, as the wake-up
    // makes the next poll return at once.
    wake_on_cancel_.emplace(options_.cancel, [multi] { curl_multi_wakeup(multi); });
  }
  return ok_status();
}

}  // namespace

Status check_request_headers(const std::vector<HttpHeader> &headers) {
  // The explicit length 3 keeps the NUL in the set; built from the plain literal, the string would
  // end before it.
  auto clean = [](const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; };
  for (const auto &h : headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || !clean(h.name) || !clean(h.value))
      return fail(kHeaderRejectedPrefix + h.name + " is not valid");
  }
  return ok_status();
}

// ---- the shared part of both transports ----

namespace detail {

// Header names and values go into the request verbatim, so a line break or NUL in
// them would let the caller's input add headers of its own.
Status check_headers(const std::vector<HttpHeader> &headers) {
  // The same rules as check_request_headers, which is the one ExchangeEngine::open calls. A rule
  // changed in one has to be changed in the other to keep them alike.
  auto clean = [](const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; };
  for (const auto &h : headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || !clean(h.name) || !clean(h.value))
      return fail(kHeaderRejectedPrefix + h.name + " is not valid");
  }
  return ok_status();
}

int mark_close_on_exec(void *, curl_socket_t fd, curlsocktype) {
  // The error result makes libcurl give up the connection, so a socket that could not be marked is
  // not used.
  return platform::set_close_on_exec(fd).ok() ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

void initialize_curl() {
  static std::once_flag once;
  // call_once lets several threads open their first exchange at the same time and makes the later
  // ones wait until the set-up is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ExchangeEngine::ExchangeEngine(const HttpRequest &request, const HttpClientOptions &options)
    : options_(options), streamed_(request.streamed_body) {
  // The clock for the whole exchange starts when the engine is built, so set-up and connecting
  // count towards it.
  if (options.total_timeout.count() > 0) deadline_ = Clock::now() + options.total_timeout;
  if (streamed_ && !request.body.empty()) queue_.push_back(request.body);
}

void ExchangeEngine::answer_bytes(const char *data, std::size_t size) {
  note_activity();
  // Counts the whole answer and does not shrink when the caller reads. With a cap of 10, pieces of
  // 6 and 4 pass; one more byte fails, and that last piece is not kept.
  body_bytes_ += size;
  if (options_.max_response_bytes != 0 && body_bytes_ > options_.max_response_bytes) {
    set_failure(HttpFailure::too_large,
                "response body exceeds " + std::to_string(options_.max_response_bytes) + " bytes");
    set_done();
    return;
  }
  unread_.append(data, size);
}

void ExchangeEngine::set_failure(HttpFailure kind, std::string text) {
  // The first failure wins, so later errors that merely follow from it do not hide the cause.
  if (failure_ != HttpFailure::none) return;
  failure_ = kind;
  failure_text_ = std::move(text);
}

long ExchangeEngine::take_body(char *buffer, std::size_t size) {
  if (queue_.empty()) return body_finished_ ? 0 : -1;
  const std::string &front = queue_.front();
  // A piece larger than the buffer is handed out over several calls: 100 bytes into a buffer of 64
  // gives 64, then 36, with front_offset_ marking the place between them.
  const std::size_t n = std::min(size, front.size() - front_offset_);
  std::copy_n(front.data() + front_offset_, n, buffer);
  front_offset_ += n;
  if (front_offset_ == front.size()) {
    queue_.pop_front();
    front_offset_ = 0;
  }
  return static_cast<long>(n);
}

template <class Ready>
void ExchangeEngine::drive(Ready ready, milliseconds wait) {
  // Running out of `wait` is no failure: the function just returns and the caller looks at the
  // state. Cancelling, the read time-out and the deadline do end the exchange.
  const auto until = Clock::now() + wait;
  while (true) {
    if (options_.cancel.stop_requested()) {
      set_failure(HttpFailure::cancelled, "request cancelled");
      done_ = true;
      return;
    }
    step();
    // Checked before the time-outs, so data that arrived in this step counts even when a limit has
    // just passed.
    if (ready() || done_) return;
    const auto now = Clock::now();
    if (options_.read_timeout.count() > 0 && idle_ >= options_.read_timeout) {
      set_failure(HttpFailure::timeout, "no answer data for " + std::to_string(options_.read_timeout.count()) + " ms");
      done_ = true;
      return;
    }
    if (deadline_ && now >= *deadline_) {
      set_failure(HttpFailure::timeout,
                  "exchange took longer than " + std::to_string(options_.total_timeout.count()) + " ms");
      done_ = true;
      return;
    }
    if (now >= until) return;
    // Waits are cut to one second at most, so a stop request is noticed even by a transport that
    // nothing wakes. They also end at the nearest limit: with a read time-out of 5000 ms and 4800
    // ms idle, the slice is at most 200 ms.
    auto slice = std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(until - now), milliseconds(1000));
    if (options_.read_timeout.count() > 0) slice = std::min(slice, options_.read_timeout - idle_);
    if (deadline_)
      slice = std::min(slice, std::chrono::duration_cast<milliseconds>(*deadline_ - now) + milliseconds(1));
    const auto before = Clock::now();
    wait_io(slice);
    // Only time spent in wait_io counts as idle, so a caller that pauses between reads does not
    // run into the read time-out. note_activity sets it back to zero.
    idle_ += std::chrono::duration_cast<milliseconds>(Clock::now() - before);
  }
}

Status ExchangeEngine::open(const HttpRequest &request) {
  TSY_TRY(check_request_headers(request.headers));
  TSY_TRY(start(request));
  std::optional<Clock::time_point> head_deadline;
  if (options_.head_timeout.count() > 0) head_deadline = Clock::now() + options_.head_timeout;
  while (!head_done_ && !done_) {
    // Not a time-out, only the length of one round; the loop goes on until the head arrives or the
    // exchange is over.
    milliseconds wait(60000);
    if (head_deadline) {
      const auto left = std::chrono::duration_cast<milliseconds>(*head_deadline - Clock::now());
      if (left.count() <= 0) {
        set_failure(HttpFailure::timeout,
                    "no answer head within " + std::to_string(options_.head_timeout.count()) + " ms");
        done_ = true;
        break;
      }
      wait = std::min(wait, left);
    }
    drive([this] { return head_done_; }, wait);
  }
  // A head that arrived counts as success even if the transfer has failed since; the caller learns
  // of that failure from read.
  if (head_done_) return ok_status();
  return fail(failure_text_.empty() ? std::string("HTTP answer ended before its head") : failure_text_);
}

HttpExchange::Read ExchangeEngine::read(milliseconds wait) {
  if (unread_.empty() && !done_) {
    if (wait.count() > 0)
      drive([this] { return !unread_.empty(); }, wait);
    else
      step();
  }
  return take_read();
}

HttpExchange::Read ExchangeEngine::take_read() {
  HttpExchange::Read r;
  // Bytes come first. If 300 bytes arrive and the transfer then breaks, one read returns the 300
  // and the next returns the failure.
  if (!unread_.empty()) {
    r.kind = HttpExchange::Read::data;
    r.bytes.swap(unread_);
  } else if (failure_ != HttpFailure::none) {
    r.kind = HttpExchange::Read::failed;
    r.failure = failure_;
    r.error = failure_text_;
  } else if (done_) {
    r.kind = HttpExchange::Read::end;
  }
  return r;
}

bool ExchangeEngine::body_queue_full() const {
  // A limit of 0 is treated as 1, since a queue that always counts as full would never accept a
  // piece.
  return queue_.size() >= std::max<std::size_t>(options_.body_queue_limit, 1);
}

Status ExchangeEngine::write_body(std::string_view bytes) {
  if (!streamed_ || body_finished_ || done_) return fail(kBodyClosed);
  const std::size_t limit = std::max<std::size_t>(options_.body_queue_limit, 1);
  while (queue_.size() >= limit && !done_) drive([this, limit] { return queue_.size() < limit; }, milliseconds(1000));
  // The wait for room may have ended because the exchange did, by a cancel, a time-out or the
  // answer's end. Answer bytes that came in meanwhile stay in unread_ for the next read.
  if (done_) return fail(kBodyClosed);
  queue_.emplace_back(bytes);
  body_queued();
  step();
  return ok_status();
}

void ExchangeEngine::finish_body() {
  if (!streamed_ || body_finished_) return;
  // Set before the upload resumes, so that on_upload finds the end of the body, not another reason
  // to pause, once the queue is empty.
  body_finished_ = true;
  if (done_) return;
  body_queued();
  step();
}

}  // namespace detail

// ---- public interface ----

std::string find_header(const std::vector<HttpHeader> &headers, std::string_view name) {
  // Only the wanted name is lowered here; the list must already hold lower-case names, as
  // on_header stores them.
  const std::string wanted = base::lower_ascii(name);
  for (const auto &h : headers)
    if (h.name == wanted) return h.value;
  return {};
}

std::string HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

HttpExchange::HttpExchange(std::unique_ptr<detail::ExchangeEngine> engine) : engine_(std::move(engine)) {}
// Defined here because the public header only declares ExchangeEngine, and unique_ptr needs the
// complete type to delete it.
HttpExchange::~HttpExchange() = default;

Result<std::unique_ptr<HttpExchange>> HttpExchange::open(const HttpRequest &request, const HttpClientOptions &options) {
  detail::initialize_curl();
  std::unique_ptr<detail::ExchangeEngine> engine;
  // Only a streamed HTTP/2 request needs the duplex transport; an HTTP/2 request with a fixed body
  // goes through CurlEngine.
  if (request.streamed_body && options.version == HttpVersion::http2) {
    engine = detail::make_http2_duplex(request, options);
  } else {
    engine = std::make_unique<CurlEngine>(request, options);
  }
  TSY_TRY(engine->open(request));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<HttpExchange>(new HttpExchange(std::move(engine)));
}

int HttpExchange::status() const { return engine_->status; }
const std::vector<HttpHeader> &HttpExchange::headers() const { return engine_->headers; }
std::string HttpExchange::header(std::string_view name) const { return find_header(engine_->headers, name); }
HttpExchange::Read HttpExchange::read(milliseconds wait) { return engine_->read(wait); }
Status HttpExchange::write_body(std::string_view bytes) { return engine_->write_body(bytes); }
void HttpExchange::finish_body() { engine_->finish_body(); }

HttpExchange::Read HttpExchange::read_to_end(std::uint64_t limit) {
  std::string body;
  while (true) {
    Read r = read(milliseconds(60000));
    if (r.kind == Read::data) {
      body += r.bytes;
      // A body of exactly `limit` bytes is accepted; the check comes after each piece is added.
      if (body.size() > limit) {
        Read over;
        over.kind = Read::failed;
        over.failure = HttpFailure::too_large;
        over.error = "response body exceeds " + std::to_string(limit) + " bytes";
        over.bytes = std::move(body);
        return over;
      }
      continue;
    }
    // A quiet minute does not end the loop; only the time-outs in the options or a cancel bound
    // the wait for a silent peer.
    if (r.kind == Read::waiting) continue;
    // Both the end and a failure carry the bytes collected so far, which is how http_fetch can
    // return a partial body.
    r.bytes = std::move(body);
    return r;
  }
}

Result<HttpResponse> http_fetch(const HttpRequest &request, const HttpClientOptions &options) {
  TSY_ASSIGN_OR_RETURN(auto exchange, HttpExchange::open(request, options));
  HttpResponse response;
  response.status = (exchange)->status();
  response.headers = (exchange)->headers();
  // No limit of its own here, so max_response_bytes is what caps the body. A failure from this
  // point on is stored in the response, and the call itself still succeeds.
  auto rest = (exchange)->read_to_end(UINT64_MAX);
  response.body = std::move(rest.bytes);
  if (rest.kind == HttpExchange::Read::failed) {
    response.body_failure = rest.failure;
    response.body_error = std::move(rest.error);
  }
  return response;
}

}  // namespace tessary::net
