// What finding the owner of a loopback connection's peer costs, once per accepted
// connection: the kernel's socket diagnostics (one netlink request for the exact
// connection) and the /proc/net/tcp listing read when those cannot answer (its cost
// grows with the machine's TCP sockets). Reports look-ups per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/peer_credentials.hpp"

namespace {

using tessary::platform::PeerLookup;

// A connected loopback pair: the accepted end is what a server asks about.
struct LoopbackPair {
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
    served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~LoopbackPair() {
    ::close(served);
    ::close(client);
  }
  int client = -1;
  int served = -1;
};

void peer_lookup(benchmark::State &state, PeerLookup lookup) {
  LoopbackPair pair;
  for (auto _ : state) {
    auto uid = tessary::platform::tcp_peer_uid(pair.served, lookup);
    if (!uid.ok()) {
      state.SkipWithError(uid.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(*uid);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerOwnerByDiagnostics(benchmark::State &state) { peer_lookup(state, PeerLookup::diagnostics); }
void BM_PeerOwnerByTcpTable(benchmark::State &state) { peer_lookup(state, PeerLookup::table); }

BENCHMARK(BM_PeerOwnerByDiagnostics);
BENCHMARK(BM_PeerOwnerByTcpTable);

}  // namespace
