// Where library code reports what it could not hand back to a caller: a failure on a
// background path (a trace record not captured, a connection ended abnormally). Library
// code never writes to the standard streams itself; the application decides where these
// lines go, and a test can catch them.
#pragma once

#include <functional>
#include <string_view>

namespace tessary::platform {

// Receives one line of text, without its line end. Called from any thread, one call at a time.
using EventLogSink = std::function<void(std::string_view line)>;

// Replaces the process-wide sink and returns the previous one; an empty sink restores the
// default, which writes "tessary: <line>" to standard error in one write.
EventLogSink set_event_log_sink(EventLogSink sink);

void log_event(std::string_view line);

}  // namespace tessary::platform
