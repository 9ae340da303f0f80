/*
 * Passes each line to a replaceable process-wide sink, or to standard error while that sink is
 * empty; one mutex covers both replacing the sink and calling it.
 */
#include "platform/event_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace tessary::platform {
namespace {

std::mutex &sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

EventLogSink &current_sink() {
  static EventLogSink sink;
  return sink;
}

// One write per line so that lines of concurrent processes sharing the stream stay whole.
void write_to_standard_error(std::string_view line) {
  std::string text = "tessary: ";
  text.append(line);
  text.push_back('\n');
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

EventLogSink set_event_log_sink(EventLogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void log_event(std::string_view line) {
  // The lock is held while the sink runs, so a sink must not call log_event or set_event_log_sink
  // itself: the mutex is not recursive.
  std::lock_guard lock(sink_mutex());
  if (current_sink())
    current_sink()(line);
  else
    write_to_standard_error(line);
}

}  // namespace tessary::platform
