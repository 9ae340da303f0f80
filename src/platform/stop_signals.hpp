#pragma once
// The stop signals of a run (SIGINT and SIGTERM: an interrupt, the end of a session, a
// `kill`), caught by a handler of the whole process and handed through a pipe to the one
// who waits for them. The handler runs on whichever thread the kernel picks, threads a
// library started before `main` included; a signal mask set at start-up would not cover
// those, and the signal's default action would end the process on them.
#include "base/result.hpp"

namespace tessary::platform {

// Installs the handler; a stop signal from then on is kept until it is waited for.
// Later calls change nothing while it is installed.
Status catch_stop_signals();
// Gives both signals their default action again (a start that ends before it waits).
void release_stop_signals();
// Blocks until a stop signal has arrived (one that came earlier counts) and answers its
// number; needs `catch_stop_signals` first.
int wait_for_stop_signal();

}  // namespace tessary::platform
