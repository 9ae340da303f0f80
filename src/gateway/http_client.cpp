/*
 * Runs HTTP requests over libcurl as exchanges that the caller pulls along. Each exchange owns one
 * easy handle on a multi handle of its own, and the transfer moves only while open, read,
 * write_body or finish_body is running. Inside those calls curl's callbacks store the head, the
 * unread body bytes and the failure in the shared Impl, and take upload chunks from its queue.
 * open returns once the final head is there, after which the body is read in pieces or collected
 * whole, as http_fetch does. Nothing in an exchange is locked, so two threads must not use one at
 * the same time.
 */
#include "gateway/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace tessary::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void init_curl_once() {
  static std::once_flag once;
  // Global setup has to precede the first handle; with call_once, threads opening their first
  // exchange together wait for it to finish.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative values, which bytes above 127 give where
  // char is signed.
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks becomes empty, which is how on_header recognises the line that ends
  // a head.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string find_header(const std::vector<HttpHeader> &headers, std::string_view name) {
  const std::string wanted = lower(name);
  // Stored names are compared as they are, since on_header has already lowered them. The first of
  // several equal headers wins, and a missing header looks the same as an empty one.
  for (const auto &h : headers)
    if (h.name == wanted) return h.value;
  return {};
}

// Header names and values go into the request verbatim, so a line break or NUL in
// them would let the caller's input add headers of its own.
bool header_is_clean(const HttpHeader &h) {
  // The length of 3 is given so that the NUL counts as one of the characters; without it the
  // string would end there.
  auto clean = [](const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; };
  return !h.name.empty() && h.name.find(':') == std::string::npos && clean(h.name) && clean(h.value);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

// curl holds this object's address as its callback argument, so an Impl must stay in one place for
// its whole life. Moving the unique_ptr that owns it is fine.
struct HttpExchange::Impl {
  HttpClientOptions options;
  CURL *easy = nullptr;
  CURLM *multi = nullptr;
  curl_slist *header_list = nullptr;
  // curl writes its detailed message here, so the buffer must last as long as `easy`.
  char error_text[CURL_ERROR_SIZE] = {};

  // The answer.
  int status = 0;
  std::vector<HttpHeader> headers;
  bool head_done = false;
  std::string unread;  // body bytes not yet handed out
  // Counts all body bytes received, including those already handed out, so the size limit covers
  // the whole answer.
  std::uint64_t body_bytes = 0;

  // The transfer.
  bool done = false;
  HttpFailure failure = HttpFailure::none;
  std::string failure_text;
  milliseconds idle{0};  // time spent waiting since answer bytes last arrived

  // The streamed request body.
  bool streamed = false;
  std::deque<std::string> queue;
  // Bytes of the front chunk that curl has already taken.
  std::size_t front_offset = 0;
  bool body_finished = false;
  // Set while curl has stopped asking for upload data; it asks again once resume_upload lifts the
  // pause.
  bool upload_paused = false;

  // The order matters: the easy handle leaves the multi handle before either is freed, and the
  // header list goes last because curl uses it without copying. It also cleans up after a
  // configure that failed halfway.
  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  static size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Impl *>(user);
    const std::string_view line(data, size * count);
    self->idle = milliseconds(0);
    // Each status line starts a new head, so headers of an interim answer are dropped. From
    // "HTTP/1.1 200 OK" the three characters after the first space give 200.
    if (line.starts_with("HTTP/")) {
      self->headers.clear();
      const auto space = line.find(' ');
      self->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (trim(line).empty()) {
      // The blank line after a 1xx status does not count, because the real head is still to come.
      if (self->status >= 200) self->head_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.push_back({lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1))});
    }
    return size * count;
  }

  static size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *self = static_cast<Impl *>(user);
    const size_t n = size * count;
    self->idle = milliseconds(0);
    self->body_bytes += n;
    // A limit of 0 means none, and a body of exactly the limit passes. The piece that crosses it
    // is not stored, but earlier bytes can still be read.
    if (self->options.max_response_bytes != 0 && self->body_bytes > self->options.max_response_bytes) {
      self->set_failure(HttpFailure::too_large,
                        "response body exceeds " + std::to_string(self->options.max_response_bytes) + " bytes");
      return 0;  // aborts the transfer
    }
    self->unread.append(data, n);
    return n;
  }

  static size_t on_upload(char *buffer, size_t size, size_t count, void *user) {
    auto *self = static_cast<Impl *>(user);
    if (self->queue.empty()) {
      // Returning 0 tells curl the body is complete, while a pause keeps the request open until
      // more is queued.
      if (self->body_finished) return 0;
      self->upload_paused = true;
      return CURL_READFUNC_PAUSE;
    }
    const std::string &front = self->queue.front();
    // A chunk larger than curl's buffer goes out in parts: 100 bytes into room for 64 sends 64,
    // then 36.
    const size_t n = std::min(size * count, front.size() - self->front_offset);
    std::copy_n(front.data() + self->front_offset, n, buffer);
    self->front_offset += n;
    if (self->front_offset == front.size()) {
      self->queue.pop_front();
      self->front_offset = 0;
    }
    return n;
  }

  void set_failure(HttpFailure kind, std::string text) {
    // The first failure is kept. When on_body aborts for size, curl then reports a write error,
    // which must not replace the real reason.
    if (failure != HttpFailure::none) return;
    failure = kind;
    failure_text = std::move(text);
  }

  void finish_transfer(CURLcode code) {
    done = true;
    if (code == CURLE_OK) return;
    // The text in the error buffer is preferred as the more specific; the generic one for the code
    // stands in when it is empty.
    set_failure(code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::timeout : HttpFailure::transfer,
                error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  }

  // One non-blocking step of the transfer.
  void step() {
    int running = 0;
    // The callbacks run inside this call, so the head, body and upload state may all have changed
    // when it returns.
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish_transfer(msg->data.result);
    }
  }

  // Runs the transfer until `ready` holds, the transfer ends, or `wait` passes.
  template <class Ready>
  void drive(Ready ready, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
      step();
      // Checked before the timeouts, so data that has just arrived is delivered even if time is
      // up.
      if (ready() || done) return;
      const auto now = Clock::now();
      // `idle` grows only while polling below, so time the caller spends between calls is not held
      // against the server. A read_timeout of 0 turns the check off.
      if (options.read_timeout.count() > 0 && idle >= options.read_timeout) {
        set_failure(HttpFailure::timeout, "no answer data for " + std::to_string(options.read_timeout.count()) + " ms");
        done = true;
        return;
      }
      if (now >= deadline) return;
      auto slice = std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(deadline - now), milliseconds(1000));
      // Shortened so the idle limit is noticed on time: with read_timeout 1500 and idle 1000, the
      // wait is at most 500 ms.
      if (options.read_timeout.count() > 0) slice = std::min(slice, options.read_timeout - idle);
      const auto before = Clock::now();
      // At least 1 ms, because a remainder below a millisecond rounds to 0 and the loop would spin
      // until the deadline.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<milliseconds>(slice, milliseconds(1)).count()),
                      nullptr);
      idle += std::chrono::duration_cast<milliseconds>(Clock::now() - before);
    }
  }

  void resume_upload() {
    if (upload_paused && !done) {
      // Cleared before curl is resumed, so that a new pause set by on_upload during that call is
      // not overwritten.
      upload_paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (!done) step();
  }

  Status configure(const HttpRequest &request) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) return fail("HTTP client could not be created");
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; };
    // Redirects are handed to the caller as answers. A proxy's CONNECT reply is kept from
    // on_header, where its 200 would otherwise pass for the final head.
    bool ok = set(CURLOPT_URL, request.url.c_str()) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_ERRORBUFFER, error_text) &&
              set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_HEADERFUNCTION, &Impl::on_header) &&
              set(CURLOPT_HEADERDATA, this) && set(CURLOPT_WRITEFUNCTION, &Impl::on_body) &&
              set(CURLOPT_WRITEDATA, this) &&
              set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) &&
              set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // An empty proxy string also makes curl ignore the proxy environment variables.
    if (ok && !options.use_proxy) ok = set(CURLOPT_PROXY, "");
    if (ok && options.version == HttpVersion::http2)
      ok = set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));

    bool has_content_type = false;
    for (const auto &h : request.headers) {
      if (!header_is_clean(h)) return fail("HTTP header " + h.name + " is not valid");
      has_content_type = has_content_type || lower(h.name) == "content-type";
      // "Name;" is how an empty value is sent; "Name:" would drop the header.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    // No 100-continue round trip, and no form content type of the library's own.
    header_list = curl_slist_append(header_list, "Expect:");
    // A name with a colon and no value removes the header that curl would add by itself.
    if (!has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
    ok = ok && header_list != nullptr && set(CURLOPT_HTTPHEADER, header_list);

    // POST, PUT and PATCH are sent as having a body even when it is empty.
    const bool has_body = streamed || !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
    // Tells curl not to wait for a body, which an answer to HEAD never has, whatever length it
    // announces.
    if (ok && request.method == "HEAD") {
      ok = set(CURLOPT_NOBODY, 1L);
    } else if (ok && has_body) {
      ok = set(CURLOPT_POST, 1L);
      if (streamed) {
        // A body given with the request becomes the first chunk, ahead of what write_body adds.
        if (!request.body.empty()) queue.push_back(request.body);
        ok = ok && set(CURLOPT_READFUNCTION, &Impl::on_upload) && set(CURLOPT_READDATA, this) &&
             set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      } else {
        // The size is set first because the next option copies that many bytes; without it the
        // copy would stop at the first NUL. Copying frees the exchange from the request's
        // lifetime.
        ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) &&
             set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
      }
    }
    // Replaces just the method word, so a PUT keeps the body set up above.
    if (ok && request.method != "GET" && request.method != "HEAD" && request.method != "POST")
      ok = set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!ok) return fail("HTTP request could not be set up: " + std::string(error_text));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("HTTP request could not be started");
    return ok_status();
  }
};

HttpExchange::HttpExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to destroy it.
HttpExchange::~HttpExchange() = default;

Result<std::unique_ptr<HttpExchange>> HttpExchange::open(const HttpRequest &request, const HttpClientOptions &options) {
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->streamed = request.streamed_body;
  TSY_TRY(impl->configure(request));
  // Waits in rounds of a minute until the head or the end, so a silent server is given up on by
  // the timeouts in the options. A streamed request has just `request.body` to send meanwhile,
  // since write_body needs the exchange this returns.
  Impl *self = impl.get();
  while (!self->head_done && !self->done) self->drive([self] { return self->head_done; }, milliseconds(60000));
  // A failure after the head does not fail the open; read reports it once the body bytes are used
  // up.
  if (!self->head_done) {
    return fail(self->failure_text.empty() ? std::string("HTTP answer ended before its head") : self->failure_text);
  }
  return std::unique_ptr<HttpExchange>(new HttpExchange(std::move(impl)));
}

int HttpExchange::status() const { return impl_->status; }
const std::vector<HttpHeader> &HttpExchange::headers() const { return impl_->headers; }
std::string HttpExchange::header(std::string_view name) const { return find_header(impl_->headers, name); }

HttpExchange::Read HttpExchange::read(milliseconds wait) {
  Impl &s = *impl_;
  // Bytes already buffered are returned without touching the network. A wait of 0 makes one step
  // and does not block.
  if (s.unread.empty() && !s.done && wait.count() > 0) s.drive([&s] { return !s.unread.empty(); }, wait);
  else if (s.unread.empty() && !s.done) s.step();
  Read r;
  if (!s.unread.empty()) {
    r.kind = Read::data;
    // The swap hands over everything buffered and leaves `unread` empty for the next bytes.
    r.bytes.swap(s.unread);
  } else if (s.failure != HttpFailure::none) {
    // Tested before `done`, because a failed transfer is done as well and would otherwise look
    // like a normal end.
    r.kind = Read::failed;
    r.failure = s.failure;
    r.error = s.failure_text;
  } else if (s.done) {
    r.kind = Read::end;
  }
  return r;
}

HttpExchange::Read HttpExchange::read_to_end(std::uint64_t limit) {
  std::string body;
  while (true) {
    Read r = read(milliseconds(60000));
    if (r.kind == Read::data) {
      body += r.bytes;
      // What was collected goes along with the failure, including the piece that crossed the
      // limit: with limit 10, two pieces of 6 give 12 bytes.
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
    if (r.kind == Read::waiting) continue;
    // On an end or a failure alike, the caller gets the bytes that arrived before it.
    r.bytes = std::move(body);
    return r;
  }
}

Status HttpExchange::write_body(std::string_view bytes) {
  Impl &s = *impl_;
  if (!s.streamed || s.body_finished || s.done) return fail("request body is closed");
  // The limit counts chunks, not bytes, and is at least 1, as with 0 the wait below could not end
  // while the transfer ran.
  const std::size_t limit = std::max<std::size_t>(s.options.body_queue_limit, 1);
  while (s.queue.size() >= limit && !s.done) s.drive([&s, limit] { return s.queue.size() < limit; }, milliseconds(1000));
  // Checked again, since the transfer may have ended during the wait; the bytes are then not
  // queued.
  if (s.done) return fail("request body is closed");
  s.queue.emplace_back(bytes);
  s.resume_upload();
  return ok_status();
}

void HttpExchange::finish_body() {
  Impl &s = *impl_;
  if (!s.streamed || s.body_finished) return;
  s.body_finished = true;
  // Wakes a paused upload, so that on_upload runs again and can report the end of the body.
  s.resume_upload();
}

Result<HttpResponse> http_fetch(const HttpRequest &request, const HttpClientOptions &options) {
  auto exchange = HttpExchange::open(request, options);
  // An error comes back just when there was no head. A later failure still returns the status,
  // headers and partial body, so callers must look at `body_failure` too.
  if (!exchange.ok()) return std::move(exchange).take_error();
  HttpResponse response;
  response.status = (*exchange)->status();
  response.headers = (*exchange)->headers();
  // No limit of its own here; max_response_bytes in the options is what bounds the body.
  auto rest = (*exchange)->read_to_end(UINT64_MAX);
  response.body = std::move(rest.bytes);
  if (rest.kind == HttpExchange::Read::failed) {
    response.body_failure = rest.failure;
    response.body_error = std::move(rest.error);
  }
  return response;
}

}  // namespace tessary::gateway
