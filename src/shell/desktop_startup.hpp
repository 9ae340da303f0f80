#pragma once
// Start-up of the application once no helper role was chosen: hand over to a running
// instance, take the data root, start the native-auth listener, then answer requests
// ("--rpc") or run without a window until stopped.
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::shell {

// `arguments`: argv, the program first. Answers the exit code.
int start_desktop(const std::vector<std::string> &arguments, const std::filesystem::path &data_root);

// Repeats the activation request (reveal true) until it is accepted or 10 s have passed.
bool retry_activate_existing(const std::filesystem::path &data_root);

}  // namespace tessary::shell
