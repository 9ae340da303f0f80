/*
 * Starts /bin/sh through four launchers and has the shell report its own open descriptors, to show
 * which of the parent's reach a child. One table of starters gives the launchers a common shape,
 * script in and printed text out, so the same check can run over them in a loop. Descriptors are
 * told apart by their /proc link text, read in the parent first and then looked for in the child's
 * output. The last two tests need no child: they set and clear the close-on-exec flag in this
 * process and read it back.
 */
#include "platform/descriptor_inheritance.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/announcing_child.hpp"
#include "platform/child_process.hpp"
#include "platform/detached_child.hpp"
#include "platform/file_io.hpp"
#include "platform/piped_child.hpp"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

// What /proc shows for a descriptor of this process ("socket:[inode]", "pipe:[inode]").
std::string descriptor_link(int fd) {
  char link[128] = {};
  // readlink writes no terminating zero, so the string is built from the returned length; a
  // failure gives an empty string.
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

// Needs an open descriptor: for a closed one fcntl gives -1, which has the FD_CLOEXEC bit set and
// would read as true.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listening socket opened as a library opens one: without close-on-exec.
UniqueFd listening_without_flag() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, so the kernel picks a free one and test runs side by side do not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0)
    return UniqueFd();
  return fd;
}

// Each way this layer starts a program, running `script` in /bin/sh: what it printed.
struct Starter {
  const char *name;
  // A negative `kept` means no descriptor is to be passed on. The last two starters ignore the
  // argument.
  std::function<std::string(const std::string &script, int kept)> run;
};

// A read error comes back as text in place of the output, so the caller's expectation fails and
// shows it.
std::string read_to_end(UniqueFd fd) {
  auto bytes = read_whole_fd(fd.get());
  return bytes.ok() ? *bytes : "read failed: " + bytes.error();
}

const Starter kStarters[] = {
    {"run_child",
     [](const std::string &script, int kept) {
       ChildSpec spec;
       spec.argv = {"/bin/sh", "-c", script};
       spec.timeout = 20s;
       if (kept >= 0) spec.inherited_descriptors = {kept};
       auto result = run_child(spec);
       return result.ok() ? result->standard_output : "start failed: " + result.error();
     }},
    {"PipedChild",
     [](const std::string &script, int kept) {
       PipedChildSpec spec;
       spec.argv = {"/bin/sh", "-c", script};
       if (kept >= 0) spec.inherited_descriptors = {kept};
       auto child = PipedChild::start(spec);
       if (!child.ok()) return "start failed: " + child.error();
       // Closing the child's input first means a script that read it would meet the end instead of
       // waiting for the parent.
       child->take_input().reset();
       return read_to_end(child->take_output());
     }},
    {"spawn_detached",
     [](const std::string &script, int) {
       int ends[2];
       if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe");
       UniqueFd read_end(ends[0]), write_end(ends[1]);
       auto pid = spawn_detached({"/bin/sh", "-c", script}, write_end.get());
       // The parent's write end has to go before the read: while it is open the pipe never reports
       // its end, and read_to_end would block.
       write_end.reset();
       if (!pid.ok()) return "start failed: " + pid.error();
       return read_to_end(std::move(read_end));
     }},
    {"start_announcing_child",
     [](const std::string &script, int) {
       auto child = start_announcing_child("/bin/sh", {"sh", "-c", script});
       if (!child.ok()) return "start failed: " + child.error();
       return read_to_end(std::move(child->output));
     }},
};

TEST(DescriptorInheritance, NoStartedProgramHoldsADescriptorLeftWithoutCloseOnExec) {
  UniqueFd listener = listening_without_flag();
  ASSERT_TRUE(listener) << std::strerror(errno);
  ASSERT_FALSE(close_on_exec(listener.get()));
  const std::string socket_link = descriptor_link(listener.get());
  // Confirms the link was read in the expected form. The loop below looks for the absence of this
  // text, which would prove nothing if the text were wrong.
  ASSERT_EQ(socket_link.rfind("socket:[", 0), 0u) << socket_link;
  // Every descriptor the shell holds, as /proc names them (readlink runs as its child).
  const std::string script = "for f in /proc/$$/fd/*; do readlink \"$f\"; done; echo end";
  for (const Starter &starter : kStarters) {
    const std::string seen = starter.run(script, -1);
    // The closing "end" shows the script ran through. A launcher that failed to start would
    // otherwise pass the absence check with its error text.
    EXPECT_NE(seen.find("end\n"), std::string::npos) << starter.name << ": " << seen;
    EXPECT_EQ(seen.find(socket_link), std::string::npos) << starter.name << " let the child hold the listener";
  }
}

TEST(DescriptorInheritance, ADescriptorNamedToKeepReachesTheChild) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  const std::string pipe_link = descriptor_link(read_end.get());
  const std::string script = "readlink /proc/$$/fd/" + std::to_string(read_end.get()) + "; echo end";
  for (const Starter &starter : kStarters) {
    // The other two starters take no descriptor to keep. Wrapping the name in string_view compares
    // the characters, not the pointers.
    if (std::string_view(starter.name) != "run_child" && std::string_view(starter.name) != "PipedChild") continue;
    const std::string seen = starter.run(script, read_end.get());
    // The child finds the pipe under the parent's own number. Had it not arrived, readlink would
    // print nothing to the output and only "end" would be left.
    EXPECT_EQ(seen, pipe_link + "\nend\n") << starter.name;
  }
  EXPECT_TRUE(close_on_exec(read_end.get())) << "the parent's copy keeps its flag";
}

TEST(DescriptorInheritance, MarkingSetsTheFlagAndFailsOnAClosedDescriptor) {
  int ends[2];
  // Plain pipe, unlike pipe2 with O_CLOEXEC, leaves both ends unflagged, which is the starting
  // state this test needs.
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  ASSERT_FALSE(close_on_exec(read_end.get()));
  EXPECT_TRUE(set_close_on_exec(read_end.get()).ok());
  EXPECT_TRUE(close_on_exec(read_end.get()));
  EXPECT_FALSE(close_on_exec(write_end.get()));
  EXPECT_EQ(clear_close_on_exec(read_end.get()), 0);
  EXPECT_FALSE(close_on_exec(read_end.get()));

  // release gives up ownership before the close by hand. Otherwise the destructor would close the
  // same number again, by then perhaps another descriptor's.
  const int closed = write_end.release();
  ::close(closed);
  EXPECT_FALSE(set_close_on_exec(closed).ok());
  EXPECT_NE(clear_close_on_exec(closed), 0);
}

TEST(DescriptorInheritance, MarkingTheWholeProcessLeavesTheStandardStreamsAlone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // The flag on standard error depends on how the test was started, so it is compared with its
  // earlier value and not with a fixed one.
  const bool standard_error_before = close_on_exec(STDERR_FILENO);
  close_all_on_exec();
  EXPECT_TRUE(close_on_exec(read_end.get()));
  EXPECT_TRUE(close_on_exec(write_end.get()));
  EXPECT_EQ(close_on_exec(STDERR_FILENO), standard_error_before);
}

}  // namespace
}  // namespace tessary::platform
