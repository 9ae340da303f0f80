#pragma once
// The TCP ports a running process listens on, read from the system as a tool like ss
// does (the process's socket descriptors matched against the kernel's socket tables),
// so that a test finds every listener a process opened rather than the ones it knows of.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>

namespace tessary::testing {

// The TCP ports (IPv4 and IPv6) on which process `pid` holds a listening socket.
std::set<std::uint16_t> listening_tcp_ports(pid_t pid);

// The TCP connections process `pid` holds open whose own end is port `port` (IPv4): what
// a server listening there has accepted and not yet closed.
std::size_t held_connections_on_port(pid_t pid, std::uint16_t port);

}  // namespace tessary::testing
