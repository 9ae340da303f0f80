/*
 * Builds a shell command from a program path. Inside single quotes a POSIX shell expands nothing,
 * so only the quote needs care: a'b becomes 'a'\''b'.
 */
#include "accounts/subscription_url.hpp"

namespace tessary::accounts {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string browser_command_value(const std::filesystem::path &executable) {
  return shell_quote(executable.string()) + " --subscription-url";
}

}  // namespace tessary::accounts
