#pragma once
// Digests as lowercase hexadecimal text.
#include <string>
#include <string_view>

namespace tessary::base {

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
// Raw 32-byte SHA-256.
std::string sha256_raw(std::string_view bytes);
std::string hex_encode(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces (a download, a file read in blocks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream &) = delete;
  Sha256Stream &operator=(const Sha256Stream &) = delete;
  void update(std::string_view bytes);
  // Lowercase hexadecimal digest of everything given so far; ends the stream.
  std::string finish_hex();

 private:
  void *context_;
};

}  // namespace tessary::base
