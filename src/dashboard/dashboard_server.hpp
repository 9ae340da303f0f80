#pragma once
// The dashboard's local HTTP server on 127.0.0.1 with a system-chosen port. Every
// request passes, in this order: the trace-directory check (410), the Host check, the
// font route, the Origin check for every method but GET, the self-test hook (only in
// "--smoke" runs), the live event stream at /events, and finally the dashboard API on
// a blocking worker. Every answer forbids framing the page in another page and content
// sniffing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/async_streams.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

// What the application shares with the dashboard server. The application sets the
// flag when the dashboard's trace directory is no longer the one the store writes to,
// and sends true on `stop` to end every open event stream.
struct DashboardShared {
  std::mutex mutex;
  bool trace_directory_changed = false;
  net::WatchSender<bool> stop{false};
};
using DashboardSharedHandle = std::shared_ptr<DashboardShared>;

inline constexpr std::chrono::milliseconds kDashboardHeartbeat{10000};
// Longest time a connection may take to send a request head (an idle kept-alive
// connection included) and its body, and to take one answer or event block.
inline constexpr std::chrono::milliseconds kDashboardRequestTimeout{30000};
inline constexpr std::size_t kSmokeReportLimit = 131072;

// A font file (WOFF2) compiled into the executable, looked up by the request path:
// the path must begin with "/fonts/", the rest is the exact file name.
std::optional<std::string_view> embedded_font(std::string_view request_path);

struct EmbeddedFontFile {
  std::string_view name;   // "DejaVuSans.woff2"
  std::string_view bytes;  // the WOFF2 file
};
// Every font file compiled into the executable, in the order of the table.
std::vector<EmbeddedFontFile> embedded_font_files();

class DashboardServer {
 public:
  // Binds 127.0.0.1:0 and serves on a thread of its own; the API and every other file
  // access run on worker threads.
  static Result<std::unique_ptr<DashboardServer>> start(
      trace::TraceStoreHandle store, DashboardSharedHandle shared,
      std::chrono::milliseconds heartbeat = kDashboardHeartbeat,
      std::chrono::milliseconds request_timeout = kDashboardRequestTimeout);
  ~DashboardServer();
  DashboardServer(const DashboardServer &) = delete;
  DashboardServer &operator=(const DashboardServer &) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  std::string url() const;

  struct Impl;

 private:
  explicit DashboardServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the process's dashboard server on the first call and answers its URL; later
// calls answer the same URL without starting another server.
Result<std::string> start_dashboard_server(trace::TraceStoreHandle store, DashboardSharedHandle shared);

}  // namespace tessary::dashboard
