#include "accounts/subscription_url.hpp"

#include "net/url_parts.hpp"
#include "platform/file_io.hpp"

namespace tessary::accounts {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string browser_command_value(const std::filesystem::path &executable) {
  return shell_quote(executable.string()) + " --subscription-url";
}

int save_subscription_url(std::string_view address, const std::optional<std::string> &url_file) {
  const auto url = net::parse_url_parts(address);
  const bool accepted = url && (url->scheme == "https" || (url->scheme == "http" && url->host == "127.0.0.1"));
  if (!accepted || !url_file || url_file->empty()) return 1;
  return platform::write_private_file(*url_file, address).ok() ? 0 : 1;
}

}  // namespace tessary::accounts
