#pragma once
// Which descriptors a child process gets. Every descriptor the application opens is
// close-on-exec, so that no child (the web engine's processes, the opener, the update
// helper, a client's tool) keeps a listening port, a connection or a file open past its
// exec: a port a child still holds cannot be listened on again. Descriptors are opened
// with the flag where the call takes one (O_CLOEXEC, SOCK_CLOEXEC, pipe2); those a
// library opens without it (Boost.Asio's sockets, libcurl's connections) are marked
// right after with `set_close_on_exec`.
//
// The application's own children also close everything above the standard three at
// their exec, so that a descriptor another thread opened at the same moment does not
// reach them either; a descriptor a child is meant to keep is named to the starter.
#include <spawn.h>

#include "base/result.hpp"

namespace tessary::platform {

// Marks `fd` close-on-exec; fails (with the system's text) only for a descriptor that is
// not open.
Status set_close_on_exec(int fd);

// Clears close-on-exec on `fd` and checks that it stuck: 0, or the errno (EINVAL when
// the flag is still set). Async-signal-safe, for use between fork and exec.
int clear_close_on_exec(int fd);

// Marks every descriptor from `lowest` up close-on-exec, those the process does not
// know it holds included: 0, or the errno. Async-signal-safe, for use between fork and
// exec (the descriptor that reports a failed exec stays usable until the exec).
int close_on_exec_from(int lowest);

// The same for the whole running process, for the moments a library starts children of
// its own (the web engine's processes) with what other libraries left without the flag.
void close_all_on_exec();

// Adds to `actions` the closing of every descriptor from `lowest` up; the actions added
// before it (descriptors put in place at 0, 1 and 2) have run by then. 0, or the errno.
int add_close_from(posix_spawn_file_actions_t &actions, int lowest);

}  // namespace tessary::platform
