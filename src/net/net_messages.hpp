#pragma once
// The user-facing texts of the net layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

namespace tessary::net {

// HTTP exchanges
// The HTTP library refused the options of a request.
inline constexpr const char *kRequestSetupFailed = "HTTP request could not be set up";
// As above, with the library's reason appended.
inline constexpr const char *kRequestSetupFailedPrefix = "HTTP request could not be set up: ";
// The HTTP library could not create a client handle.
inline constexpr const char *kClientCreateFailed = "HTTP client could not be created";
// The HTTP library could not start a prepared request.
inline constexpr const char *kRequestStartFailed = "HTTP request could not be started";
// Opening the connection to the upstream took longer than its limit.
inline constexpr const char *kConnectTimeout = "connection could not be opened in time";
// Opening the connection to the upstream failed.
inline constexpr const char *kConnectFailed = "connection could not be opened";
// The TLS handshake with the upstream took longer than its limit.
inline constexpr const char *kTlsHandshakeTimeout = "TLS handshake timed out";
// An upstream address that is not a URL.
inline constexpr const char *kUrlUnparsable = "URL could not be parsed";
// As above, with the parser's reason appended.
inline constexpr const char *kUrlUnparsablePrefix = "URL could not be parsed: ";
// An upstream address with a scheme other than http or https; the scheme and the rest follow.
inline constexpr const char *kUnsupportedSchemePrefix = "Protocol \"";
// The HTTP/2 library could not create a session on an open connection.
inline constexpr const char *kHttp2SessionFailed = "HTTP/2 session could not be created";
// The HTTP/2 library refused a request; its reason follows.
inline constexpr const char *kHttp2SubmitFailedPrefix = "HTTP/2 request could not be sent: ";
// A request header with bytes not allowed in a header; the header's name and reason follow.
inline constexpr const char *kHeaderRejectedPrefix = "HTTP header ";
// Writing more of a request body after it was ended.
inline constexpr const char *kBodyClosed = "request body is closed";

}  // namespace tessary::net
