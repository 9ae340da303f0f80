#pragma once
// The start-up failure dialog: a message dialog titled "Tessary 无法启动" with the error
// text, shown when a desktop start fails and a display exists. The caller has already
// written the text on standard error and exits with code 2 should this return.
#include <string>

#include "shell/shell_messages.hpp"

namespace tessary::shell {

// Ends the process with code 2 once the user closed the dialog (the toolkit's state is
// not torn down); returns at once when no display can be opened. Ends the process with
// 101 when the shell's context cannot be built.
void show_startup_failure(const std::string &message);

}  // namespace tessary::shell
