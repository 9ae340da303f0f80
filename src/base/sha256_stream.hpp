#pragma once
// SHA-256 of bytes that arrive in pieces (a download, a file read in blocks).
#include <memory>
#include <string>
#include <string_view>

namespace tessary::base {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  // A copy goes on from the same state: the digest of a shared beginning is not
  // computed twice.
  Sha256Stream(const Sha256Stream &other);
  Sha256Stream &operator=(const Sha256Stream &) = delete;
  void update(std::string_view bytes);
  // Lowercase hexadecimal digest of everything given so far; the stream goes on.
  std::string hex_so_far();
  // Lowercase hexadecimal digest of everything given so far; ends the stream.
  std::string finish_hex();
  // The raw 32-byte digest instead; ends the stream.
  std::string finish_raw();
  // The running state as bytes, for a stream to go on from it later (`resume`), in this
  // process or another run of the same build.
  std::string state_bytes() const;
  // A stream going on from `state_bytes`; none when `state` is not such bytes.
  static std::unique_ptr<Sha256Stream> resume(std::string_view state);

 private:
  void *context_;
  // A copy of the running state, finished by hex_so_far; made on its first call.
  void *finishing_ = nullptr;
};

}  // namespace tessary::base
