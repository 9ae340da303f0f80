// The full-duplex HTTP/2 transport of the HTTP client. libcurl opens the
// connection (proxy tunnel from the environment, connect time-out) and hands over
// its socket; TLS (system certificate store, ALPN "h2") runs on OpenSSL and the
// HTTP/2 stream on nghttp2. Doing the stream ourselves lets the answer end while
// the request body is still open, which libcurl's paused uploads cannot report.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/ascii_text.hpp"
#include "net/http_exchange_engine.hpp"
#include "net/net_messages.hpp"

namespace tessary::net::detail {
namespace {

using std::chrono::milliseconds;

// 16 MiB, or 16777216 bytes. It serves as receive window for both the stream and the whole
// connection, so the server can send that much before it needs a window update.
constexpr int32_t kWindow = 16 * 1024 * 1024;

// Takes the oldest entry of OpenSSL's per-thread error queue for the message, then empties the
// queue, because leftover entries could mislead the next SSL_get_error on this thread.
std::string ssl_error_text(const char *what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// The order of the list is the order of preference; a variable that is set but empty counts as
// unset.
std::string env_value(std::initializer_list<const char *> names) {
  for (const char *name : names) {
    const char *v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// Host and port are what to connect to; authority and path are what the request states. Host
// "api", port 8443, path "/v1" and query "x=1" give authority "api:8443" and path "/v1?x=1".
Result<Http2Target> split_http2_target(const std::string &url) {
  CURLU *u = curl_url();
  if (u == nullptr) return fail(kUrlUnparsable);
  Http2Target parts;
  auto get = [&](CURLUPart part, std::string &out, unsigned flags = 0) {
    char *value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  std::string query;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && get(CURLUPART_SCHEME, parts.scheme) &&
                  get(CURLUPART_HOST, parts.host) && get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT) &&
                  get(CURLUPART_PATH, parts.path);
  // A URL without a query makes this call fail and leaves `query` empty, which is no error.
  if (ok) get(CURLUPART_QUERY, query);
  // Asked again without CURLU_DEFAULT_PORT, so it succeeds only when the URL itself names a port.
  // An https URL without one has parts.port "443" for connecting, while its authority stays the
  // bare host.
  std::string explicit_port;
  const bool has_port = ok && get(CURLUPART_PORT, explicit_port);
  curl_url_cleanup(u);
  if (!ok) return fail(kUrlUnparsablePrefix + url);
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail(kUnsupportedSchemePrefix + parts.scheme + "\" not supported");
  if (parts.path.empty()) parts.path = "/";
  if (!query.empty()) parts.path += "?" + query;
  parts.authority = has_port ? parts.host + ":" + explicit_port : parts.host;
  return parts;
}

CurlConnection::CurlConnection(CurlConnection &&other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      multi_(std::exchange(other.multi_, nullptr)),
      fd_(std::exchange(other.fd_, -1)) {}

CurlConnection &CurlConnection::operator=(CurlConnection &&other) noexcept {
  if (this != &other) {
    // `gone` takes the old handles and releases them at the end of this block, after the new ones
    // are in place.
    CurlConnection gone(std::move(*this));
    easy_ = std::exchange(other.easy_, nullptr);
    multi_ = std::exchange(other.multi_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// libcurl wants the easy handle out of the multi handle before either is cleaned up. fd_ is not
// closed here because the socket belongs to libcurl; a moved-from object holds null handles, so
// nothing is released twice.
CurlConnection::~CurlConnection() {
  auto *easy = static_cast<CURL *>(easy_);
  auto *multi = static_cast<CURLM *>(multi_);
  if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// Only prepares the handle; connecting is left to the caller, who must also clean it up. Null
// means that libcurl gave no handle or refused an option.
void *connect_only_handle(const Http2Target &target, const HttpClientOptions &options, char *error_text) {
  CURL *easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  // The scheme is http even for an https target: with CURLOPT_CONNECT_ONLY curl then stops after
  // the TCP connection or proxy tunnel and leaves TLS to OpenSSL.
  const std::string url = "http://" + target.host + ":" + target.port + "/";
  std::string proxy;
  if (options.use_proxy) {
    // curl sees an http URL, so its own lookup would miss https_proxy; the choice is made here
    // from the real scheme. Upper-case HTTP_PROXY is left out, as in curl itself, since CGI
    // servers fill it from a request header.
    proxy = target.scheme == "https" ? env_value({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                     : env_value({"http_proxy", "all_proxy", "ALL_PROXY"});
  }
  const std::string no_proxy = env_value({"no_proxy", "NO_PROXY"});
  auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; };
  // libcurl copies the string options, so `url` and `proxy` may end with this function. It does
  // not copy the error buffer: error_text must outlive the handle or be unset first.
  bool ok = set(CURLOPT_URL, url.c_str()) && set(CURLOPT_CONNECT_ONLY, 1L) && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_ERRORBUFFER, error_text) && set(CURLOPT_PROXY, proxy.c_str()) &&
            set(CURLOPT_HTTPPROXYTUNNEL, 1L) && set(CURLOPT_SOCKOPTFUNCTION, &mark_close_on_exec) &&
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) &&
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (ok && !no_proxy.empty()) ok = set(CURLOPT_NOPROXY, no_proxy.c_str());
  if (!ok) {
    curl_easy_cleanup(easy);
    return nullptr;
  }
  return easy;
}

namespace {

// One HTTP/2 stream on one connection, driven in two ways: `start` blocks through connect,
// handshake and request, while a caller of the transport interface goes through adopt,
// handshake_step until done, then open_stream. Outgoing bytes pass from nghttp2 through out_, then
// with TLS through cipher_out_ and pending_cipher_, to the socket. Incoming bytes pass through
// cipher_in_ and SSL_read to nghttp2, whose callbacks fill in the answer.
class Http2Duplex : public Http2Transport {
 public:
  using Http2Transport::Http2Transport;

  ~Http2Duplex() override {
    if (session_ != nullptr) {
      // An exchange given up midway is cancelled with RST_STREAM so the server can stop working on
      // it. This is a single attempt: what the socket does not take at once is lost.
      if (stream_id_ > 0 && !stream_closed_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id_, NGHTTP2_CANCEL);
        flush();
      }
      nghttp2_session_del(session_);
    }
    // SSL_free also frees both memory BIOs. The socket is still open at this point, because
    // connection_ is destroyed after this body has run.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  }

  void adopt(CurlConnection connection, const Http2Target &target) override {
    connection_ = std::move(connection);
    fd_ = connection_.fd();
    host_ = target.host;
    tls_ = target.scheme == "https";
  }

  // Advances the handshake without waiting. On want_io the caller waits for the socket and calls
  // again; the first call normally just sends the ClientHello. Without TLS there is nothing to do,
  // and HTTP/2 starts directly on the plain connection.
  Progress handshake_step(std::string &failure) override {
    if (!tls_) return Progress::done;
    if (ssl_ == nullptr) {
      if (Status set_up = set_up_tls(); !set_up.ok()) {
        failure = set_up.error();
        return Progress::failed;
      }
    }
    // What the socket holds goes into TLS first, so a step never waits for input
    // that already arrived.
    if (receive_cipher() < 0) {
      failure = "connection closed during the TLS handshake";
      return Progress::failed;
    }
    const int rc = SSL_connect(ssl_);
    // Read before send_cipher, since SSL_get_error must follow its SSL call directly. The output
    // is sent even after a failed step, so that a TLS alert can still reach the server.
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    if (!send_cipher()) {
      failure = "connection closed during the TLS handshake";
      return Progress::failed;
    }
    if (rc == 1) {
      const unsigned char *chosen = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(ssl_, &chosen, &length);
      // A server without ALPN support leaves `length` at 0 and the handshake itself succeeds, so
      // this check is what keeps HTTP/2 frames from going to a server that expects HTTP/1.1.
      if (length != 2 || std::memcmp(chosen, "h2", 2) != 0) {
        failure = "server did not agree to HTTP/2";
        return Progress::failed;
      }
      return Progress::done;
    }
    // Output goes to a memory BIO, which takes whatever it is given, so missing input is the one
    // reason to try again.
    if (err != SSL_ERROR_WANT_READ) {
      failure = ssl_error_text("TLS handshake failed");
      return Progress::failed;
    }
    return Progress::want_io;
  }

  // The handshake must be done first: submit flushes the session at once, through SSL_write when
  // TLS is in use.
  Status open_stream(const HttpRequest &request, const Http2Target &target) override {
    TSY_TRY(start_session());
    return submit(request, target);
  }

  bool wants_write() const override { return !out_.empty() || !pending_cipher_.empty(); }
  // Counts decrypted bytes inside OpenSSL as well as TLS bytes in cipher_in_. Both have already
  // left the socket, so poll would not report them.
  bool input_buffered() const override {
    return ssl_ != nullptr && (SSL_pending(ssl_) > 0 || BIO_pending(cipher_in_) > 0);
  }

 protected:
  int socket_fd() const override { return fd_; }

  Status start(const HttpRequest &request) override {
    TSY_ASSIGN_OR_RETURN(auto target, split_http2_target(request.url));
    TSY_TRY(connect(target));
    return handshake_and_open(request, target);
  }

  // Sends what is waiting, then reads until the socket has nothing more. Does nothing before a
  // session exists.
  void step() override {
    if (fd_ < 0 || session_ == nullptr) return;
    if (ssl_ != nullptr && !send_cipher()) connection_lost("connection closed before the answer ended");
    flush();
    char buf[16384];
    // An answer may end while the request body is still open, so reading goes on until the stream
    // is closed too. Otherwise the server's later frames would stay unread.
    while (!done() || !stream_closed_) {
      const long n = receive(buf, sizeof buf);
      if (n == 0) break;  // nothing more for now
      if (n < 0) {
        connection_lost("connection closed before the answer ended");
        break;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(n)) < 0) {
        connection_lost("HTTP/2 protocol error");
        break;
      }
      // Received frames can make nghttp2 queue replies such as SETTINGS and PING acknowledgements
      // or window updates; they go out here rather than at the next step.
      flush();
    }
  }

  void wait_io(milliseconds wait) override {
    if (input_buffered()) return;
    // The wait is raised to at least 1 ms: poll takes a negative time-out as "forever", and 0
    // would make the caller spin. POLLOUT is asked for only with bytes waiting, since an idle
    // socket is nearly always writable.
    pollfd p{fd_, POLLIN, 0};
    if (wants_write()) p.events |= POLLOUT;
    ::poll(&p, 1, static_cast<int>(std::max<milliseconds>(wait, milliseconds(1)).count()));
  }

  // After NGHTTP2_ERR_DEFERRED nghttp2 does not ask for body data again until it is resumed. This
  // only marks the stream as ready; the new bytes leave with the next flush.
  void body_queued() override {
    if (deferred_ && session_ != nullptr && !stream_closed_) {
      deferred_ = false;
      nghttp2_session_resume_data(session_, stream_id_);
    }
  }

 private:
  // Blocking: curl connects on the calling thread.
  Status connect(const Http2Target &target) {
    char error_text[CURL_ERROR_SIZE] = {};
    auto *easy = static_cast<CURL *>(connect_only_handle(target, options_, error_text));
    if (easy == nullptr) return fail(kRequestSetupFailed);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);  // the buffer goes with this frame
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (code == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
      socket = CURL_SOCKET_BAD;
    // Owns the handle (and with it the socket) from here on, whatever happened.
    CurlConnection connection(easy, nullptr, socket == CURL_SOCKET_BAD ? -1 : static_cast<int>(socket));
    // curl's own text names the host or proxy problem more exactly, so the generic text for the
    // code is used only when the buffer stayed empty.
    if (code != CURLE_OK) return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
    if (connection.fd() < 0) return fail(kConnectFailed);
    adopt(std::move(connection), target);
    return ok_status();
  }

  // Blocking: the handshake waits on the socket, then the stream opens.
  Status handshake_and_open(const HttpRequest &request, const Http2Target &target) {
    // The handshake gets a limit of its own, counted from here and not from the start of the
    // connect. A connect time-out of 0 means 60 seconds.
    const auto limit =
        Clock::now() + (options_.connect_timeout.count() > 0 ? options_.connect_timeout : milliseconds(60000));
    while (true) {
      std::string failure;
      const Progress progress = handshake_step(failure);
      if (progress == Progress::failed) return fail(failure);
      if (progress == Progress::done) break;
      // The cast rounds down, so less than 1 ms left counts as timed out. The result of poll is
      // not needed: the next handshake_step finds out whether anything arrived.
      const auto left = std::chrono::duration_cast<milliseconds>(limit - Clock::now());
      if (left.count() <= 0) return fail(kTlsHandshakeTimeout);
      pollfd p{fd_, static_cast<short>(POLLIN | (pending_cipher_.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return open_stream(request, target);
  }

  Status set_up_tls() {
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (ssl_ctx_ == nullptr) return fail(ssl_error_text("TLS could not be set up"));
    // HTTP/2 requires at least TLS 1.2.
    SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ssl_ctx_);
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
    // ALPN's wire format puts a length byte before each name: 2, then "h2". Nothing else is
    // offered, so there is no fallback to HTTP/1.1.
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ssl_ctx_, alpn, sizeof alpn);
    ssl_ = SSL_new(ssl_ctx_);
    if (ssl_ == nullptr) return fail(ssl_error_text("TLS could not be set up"));
    // TLS runs over memory buffers and the socket is written with MSG_NOSIGNAL, so
    // a peer that hangs up cannot raise SIGPIPE in this process.
    cipher_in_ = BIO_new(BIO_s_mem());
    cipher_out_ = BIO_new(BIO_s_mem());
    // Until SSL_set_bio hands them to ssl_, the BIOs have no other owner and must be freed here.
    // BIO_free accepts null, so it does not matter which one failed.
    if (cipher_in_ == nullptr || cipher_out_ == nullptr) {
      BIO_free(cipher_in_);
      BIO_free(cipher_out_);
      cipher_in_ = cipher_out_ = nullptr;
      return fail(ssl_error_text("TLS could not be set up"));
    }
    SSL_set_bio(ssl_, cipher_in_, cipher_out_);
    SSL_set_connect_state(ssl_);
    const std::string &host = host_;
    const bool is_ip = host.find_first_not_of("0123456789.") == std::string::npos || host.front() == '[';
    if (is_ip) {
      std::string ip = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ip.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    return ok_status();
  }

  Status start_session() {
    nghttp2_session_callbacks *cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return fail(kHttp2SessionFailed);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Http2Duplex::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Http2Duplex::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2Duplex::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2Duplex::on_stream_close);
    // The session keeps `this` as the callbacks' user pointer, so the object must stay at its
    // address while the session lives. The callback table is copied and can be deleted right away.
    const int rc = nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return fail(kHttp2SessionFailed);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // The setting above covers streams only. The connection, addressed as stream 0, has its own
    // window, which would otherwise stay at 65535 bytes and hold back a large answer.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
    return ok_status();
  }

  Status submit(const HttpRequest &request, const Http2Target &url) {
    // HTTP/2 wants the pseudo-header fields before the ordinary ones, and field names in lower
    // case. The Host header is skipped below because ":authority" takes its place.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", request.method}, {":scheme", url.scheme}, {":authority", url.authority}, {":path", url.path}};
    for (const auto &h : request.headers) {
      const std::string name = base::lower_ascii(h.name);
      // Connection-specific fields do not exist in HTTP/2.
      if (name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade")
        continue;
      fields.emplace_back(std::move(name), h.value);
    }
    // A second loop, because the entries point into `fields`: adding to that vector could move its
    // strings and leave the pointers dangling. nghttp2 copies names and values on submit, so both
    // vectors may end with this function.
    std::vector<nghttp2_nv> nva;
    for (auto &[n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t *>(n.data()), reinterpret_cast<uint8_t *>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // The provider is attached even to a request without a body; the stream's sending side then
    // ends when read_body reports the end.
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = &Http2Duplex::read_body;
    stream_id_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    if (stream_id_ < 0) return fail(std::string(kHttp2SubmitFailedPrefix) + nghttp2_strerror(stream_id_));
    // The flush already calls read_body for the first body bytes. A connection lost here is
    // recorded by connection_lost, not in the returned Status.
    flush();
    return ok_status();
  }

  // Raw socket reads and writes: bytes moved, 0 when the socket is not ready, < 0
  // when the connection is gone.
  long socket_recv(char *buf, std::size_t size) {
    // recv answers 0 when the peer has closed its side. That becomes -1, because 0 means "not
    // ready" to the callers here.
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
  }

  long socket_send(const char *data, std::size_t size) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }

  // Moves TLS output to the socket as far as it takes it; false when it is gone.
  bool send_cipher() {
    char buf[16384];
    int n;
    while ((n = BIO_read(cipher_out_, buf, sizeof buf)) > 0) pending_cipher_.append(buf, static_cast<size_t>(n));
    // New TLS bytes were appended behind older ones, as records must leave in the order they were
    // made. When the socket is full the rest stays here, and wants_write reports it.
    while (!pending_cipher_.empty()) {
      const long sent = socket_send(pending_cipher_.data(), pending_cipher_.size());
      if (sent < 0) return false;
      if (sent == 0) return true;
      pending_cipher_.erase(0, static_cast<size_t>(sent));
    }
    return true;
  }

  // Moves socket input into TLS: bytes moved, 0 when none are there, < 0 at the end.
  long receive_cipher() {
    char buf[16384];
    const long n = socket_recv(buf, sizeof buf);
    if (n > 0) BIO_write(cipher_in_, buf, static_cast<int>(n));
    return n;
  }

  // Answer bytes read: > 0 data, 0 nothing available now, < 0 connection gone.
  long receive(char *buf, std::size_t size) {
    if (ssl_ == nullptr) return socket_recv(buf, size);
    while (true) {
      // OpenSSL is asked first, since it may still hold input from an earlier read. For a record
      // that arrives in two parts, the first pass gets WANT_READ, receive_cipher fetches the rest,
      // and the next pass returns the data.
      const int n = SSL_read(ssl_, buf, static_cast<int>(size));
      // Reading can produce output too, for example the reply to a key update, so it is sent
      // before the result is looked at.
      if (!send_cipher()) return -1;
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return -1;
      }
      const long more = receive_cipher();
      if (more <= 0) return more;
    }
  }

  // Bytes taken for sending: >= 0, or < 0 when the connection is gone. With TLS
  // everything is taken; what the socket cannot take yet waits in pending_cipher_.
  long transmit(const char *data, std::size_t size) {
    if (ssl_ == nullptr) return socket_send(data, size);
    // Writing into a memory BIO does not block, so a result of 0 or less is taken as a broken
    // connection and not as a reason to retry.
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n <= 0) {
      ERR_clear_error();
      return -1;
    }
    return send_cipher() ? n : -1;
  }

  // Writes until nghttp2 has no more frames or the socket is full. Unsent bytes in out_ go before
  // new frames: if 60 of 100 bytes are taken, the other 40 are tried next, and nghttp2 is asked
  // again once out_ is empty.
  void flush() {
    while (true) {
      if (out_.empty()) {
        const uint8_t *data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          connection_lost("HTTP/2 protocol error");
          return;
        }
        if (n == 0) return;
        // Copied because nghttp2's buffer is valid only until the next call of mem_send.
        out_.assign(reinterpret_cast<const char *>(data), static_cast<size_t>(n));
      }
      const long sent = transmit(out_.data(), out_.size());
      if (sent < 0) {
        connection_lost("connection closed before the answer ended");
        return;
      }
      if (sent == 0) return;  // the socket is full; the rest goes later
      out_.erase(0, static_cast<size_t>(sent));
    }
  }

  void connection_lost(const char *why) {
    // Losing the connection after a complete answer is no failure. stream_closed_ is set either
    // way, which ends the loop in step and keeps body_queued and the destructor from using the
    // stream.
    if (!answer_ended_) set_failure(HttpFailure::transfer, why);
    stream_closed_ = true;
    set_done();
  }

  static Http2Duplex &self(void *user) { return *static_cast<Http2Duplex *>(user); }

  static ssize_t read_body(nghttp2_session *, int32_t, uint8_t *buf, size_t length, uint32_t *flags,
                           nghttp2_data_source *, void *user) {
    auto &s = self(user);
    // A negative count means no body bytes are queued yet, so the stream pauses until body_queued
    // resumes it. 0 is the end of the body and makes nghttp2 set END_STREAM.
    const long n = s.take_body(reinterpret_cast<char *>(buf), length);
    if (n < 0) {
      s.deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (n == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
  }

  static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                       const uint8_t *value, size_t valuelen, uint8_t, void *user) {
    auto &s = self(user);
    if (frame->hd.stream_id != s.stream_id_ || s.head_done_) return 0;  // trailers are not kept
    s.note_activity();
    const std::string_view n(reinterpret_cast<const char *>(name), namelen);
    const std::string v(reinterpret_cast<const char *>(value), valuelen);
    // A new status starts a new header list. After a 103 with a Link header and then a 200, only
    // the headers of the 200 remain.
    if (n == ":status") {
      s.headers.clear();
      s.status = std::atoi(v.c_str());
    } else if (!n.starts_with(":")) {
      s.headers.push_back({std::string(n), v});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    auto &s = self(user);
    if (frame->hd.stream_id != s.stream_id_) return 0;
    // Interim 1xx answers leave head_done_ false, so that the header block of the final answer is
    // still read.
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) && s.status >= 200)
      s.head_done_ = true;
    // The frame callback comes after the frame's data was delivered, so the answer is complete
    // here. END_STREAM on HEADERS covers an answer without a body and one that ends with trailers.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s.answer_ended_ = true;
      s.set_done();
    }
    return 0;
  }

  static int on_data(nghttp2_session *, uint8_t, int32_t stream_id, const uint8_t *data, size_t len, void *user) {
    auto &s = self(user);
    if (stream_id == s.stream_id_) s.answer_bytes(reinterpret_cast<const char *>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session *, int32_t stream_id, uint32_t error_code, void *user) {
    auto &s = self(user);
    if (stream_id != s.stream_id_) return 0;
    s.stream_closed_ = true;
    // A server may answer in full and then reset the stream to refuse the rest of the request
    // body. answer_ended_ is set by then, so this does not count as a failure.
    if (!s.answer_ended_) {
      s.set_failure(HttpFailure::transfer,
                    std::string("HTTP/2 stream closed before the answer ended: ") + nghttp2_http2_strerror(error_code));
    }
    s.set_done();
    return 0;
  }

  CurlConnection connection_{nullptr, nullptr, -1};
  std::string host_;
  bool tls_ = false;
  // Borrowed from connection_, which keeps the socket open; not to be closed through this copy.
  int fd_ = -1;
  SSL_CTX *ssl_ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  BIO *cipher_in_ = nullptr;    // owned by ssl_
  BIO *cipher_out_ = nullptr;   // owned by ssl_
  std::string pending_cipher_;  // TLS bytes the socket has not taken yet
  nghttp2_session *session_ = nullptr;
  // Stays -1 until submit; the destructor sends a reset only for a positive id.
  int32_t stream_id_ = -1;
  std::string out_;  // bytes of the session not yet written to the socket
  // Set while nghttp2 waits for body bytes, from read_body until body_queued.
  bool deferred_ = false;
  bool answer_ended_ = false;
  bool stream_closed_ = false;
};

}  // namespace

// For the blocking use: the engine's `start` makes the connection itself.
std::unique_ptr<ExchangeEngine> make_http2_duplex(const HttpRequest &request, const HttpClientOptions &options) {
  return std::make_unique<Http2Duplex>(request, options);
}

// The same class for callers that bring a connection through adopt and do the waiting themselves.
std::unique_ptr<Http2Transport> make_http2_transport(const HttpRequest &request, const HttpClientOptions &options) {
  return std::make_unique<Http2Duplex>(request, options);
}

}  // namespace tessary::net::detail
