/*
 * Finds a process's TCP sockets by joining two views under /proc on the socket inode: the
 * descriptor links say which inodes the process holds, and the network tables give the port and
 * state of each inode. Both public functions collect the inodes first and then filter the table
 * rows by them.
 */
#include "support/process_listeners.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessary::testing {

namespace {

// The inodes of the sockets among the process's descriptors ("socket:[inode]").
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // The error_code forms keep a process that ends during the walk from throwing; the walk then
  // stops with what it has found.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    // The prefix "socket:[" is 8 characters long and stoul stops at the bracket, so
    // "socket:[12345]" gives 12345.
    inodes.insert(std::stoul(target.substr(8)));
  }
  return inodes;
}

constexpr const char *kListenState = "0A";

// One socket of a kernel table (/proc/net/tcp or tcp6): its own port, state and inode.
struct TableSocket {
  std::uint16_t port = 0;
  std::string state;
  unsigned long inode = 0;
};

template <class Visit>
void each_table_socket(const std::string &table, Visit visit) {
  // A table that cannot be opened yields no lines, so no socket is visited.
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the column titles
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
    // is 8080.
    visit(TableSocket{static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), state, inode});
  }
}

}  // namespace

std::set<std::uint16_t> listening_tcp_ports(pid_t pid) {
  const std::set<unsigned long> inodes = socket_inodes(pid);
  std::set<std::uint16_t> ports;
  // The tables of the process's own network namespace.
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  for (const char *table : {"tcp", "tcp6"}) {
    each_table_socket(net + table, [&](const TableSocket &socket) {
      if (socket.state == kListenState && inodes.contains(socket.inode)) ports.insert(socket.port);
    });
  }
  return ports;
}

std::size_t held_connections_on_port(pid_t pid, std::uint16_t port) {
  const std::set<unsigned long> inodes = socket_inodes(pid);
  std::size_t held = 0;
  each_table_socket("/proc/" + std::to_string(pid) + "/net/tcp", [&](const TableSocket &socket) {
    // The listening socket has the same local port as the connections accepted from it, so it is
    // left out by its state.
    if (socket.port == port && socket.state != kListenState && inodes.contains(socket.inode)) ++held;
  });
  return held;
}

}  // namespace tessary::testing
