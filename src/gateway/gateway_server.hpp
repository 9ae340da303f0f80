#pragma once
// The gateway's loopback HTTP/1.1 server. It listens on 127.0.0.1 and serves every
// connection on one of a small fixed pool of I/O threads (one io_context each), with
// C++ coroutines: no thread per request, and nothing on an I/O thread blocks. Each
// request goes, whatever its path and method, to `handle_gateway_request` with its body
// still unread; the answer's body is written as it is produced. An answer carrying an
// upgrade handler (WebSocket) gets the connection itself.
//
// Every path reaches the one handler, so the routes the server knows are only a
// matter of accepting upgrades everywhere: what a path means is the handler's
// decision.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "gateway/routing_snapshot.hpp"

namespace tessary::gateway {

inline constexpr std::uint16_t kGatewayPort = 45233;

class GatewayServer {
 public:
  // Binds 127.0.0.1:`port` (0: a port the system picks); the failure carries the
  // system's error text. `io_threads` 0 picks a small number from the machine.
  static Result<std::unique_ptr<GatewayServer>> bind(std::uint16_t port, unsigned io_threads = 0);
  // Shuts down at once (no grace) when still serving.
  ~GatewayServer();
  GatewayServer(const GatewayServer &) = delete;
  GatewayServer &operator=(const GatewayServer &) = delete;

  // The port actually bound.
  std::uint16_t port() const;
  // Starts accepting; every request is handled with `state`. Called once.
  void serve(std::shared_ptr<GatewayState> state);
  // Graceful stop: no new connections, idle ones closed, the state's stop signal
  // raised; answers still running may finish for at most `grace`, then every
  // connection is closed, the I/O threads end and what the connections still held (an
  // answer waiting on its upstream) is let go before this returns. Later calls do
  // nothing.
  void shutdown(std::chrono::milliseconds grace);
  // Cuts a running shutdown's grace short: the answers still running are ended now.
  void end_grace();
  // Connections currently open.
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit GatewayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary::gateway
