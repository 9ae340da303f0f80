#pragma once
// The token command of natively authenticated clients: `--native-auth-token <binding
// JSON>`. A client runs it whenever it needs a token and reads the token from standard
// output.
//
// It asks the running application over its native-auth socket. While no application
// runs it takes the data directory's lock itself (without waiting), marks that with the
// file `native-auth-lease` (64 hex digits of its own; a starting application that sees
// it waits for the lock longer) and resolves the binding in this process. It retries
// every 25 ms while neither the socket answers nor the lock is free, for 40 s at most.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::shell {

// The token, or the text to print on standard error. `isolated`: the run named an
// isolated root (--pilot-root); `arguments`: the process's arguments.
Result<std::string> run_native_auth_token_helper(const std::filesystem::path &data_root, std::string_view binding_text,
                                                 bool isolated, const std::vector<std::string> &arguments);

}  // namespace tessary::shell
