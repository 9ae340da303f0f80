/*
 * Turns a compressed tar stream into a folder tree in one forward pass, creating entries as they
 * are met. Unpacker pulls 512-byte blocks from ZstdSource, which decompresses on demand. Each
 * header is checked, merged with whatever name, link or size a preceding extension header set
 * aside, and handed to `place`, which creates the entry. An entry's data and padding must be
 * consumed exactly, or the next header would be read from the wrong offset. Folders are reached
 * through `open_beneath` from the root descriptor, while LinkLedger remembers the links accepted
 * so far. The first failure ends the pass.
 */
#include "maintenance/archive_unpack.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zstd.h>

#include "maintenance/maintenance_messages.hpp"
#include "platform/file_io.hpp"
#include "platform/full_sync.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
// Bounds header blocks rather than files: extension headers count too.
constexpr std::size_t kMaxEntries = 200'000;
// Sixteen times this, 65536 bytes, bounds the data of one extension header, which is held in
// memory whole.
constexpr std::size_t kMaxNameBytes = 4096;

// A failure of the file system while reading the archive or writing the folder.
Error unpack_failed(int error) { return fail(kPackageWriteFailed + platform::os_error_text(error)); }

// The decompressed bytes of the archive, read as they are needed.
class ZstdSource {
 public:
  // The descriptor is borrowed: the caller keeps it open for as long as the source is read.
  explicit ZstdSource(int fd) : fd_(fd), context_(ZSTD_createDStream(), ZSTD_freeDStream) {
    input_buffer_.resize(ZSTD_DStreamInSize());
  }

  // Fills `out` whole; false at a clean end before the first byte, an error otherwise.
  Result<bool> read_exact(char *out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      if (output_pos_ < output_.size()) {
        const std::size_t take = std::min(size - filled, output_.size() - output_pos_);
        std::memcpy(out + filled, output_.data() + output_pos_, take);
        output_pos_ += take;
        filled += take;
        continue;
      }
      TSY_ASSIGN_OR_RETURN(auto more, decompress_more());
      if (!more) {
        // The stream may end only between two reads; once part of `out` is filled, the data is cut
        // short. A `size` of 0 never gets here and yields true.
        if (filled == 0) return false;
        return fail(kPackageMalformed);
      }
    }
    return true;
  }

  // Reads and discards, as a compressed stream cannot be seeked by decompressed offset. An end
  // inside the span is malformed; a `size` of 0 reads nothing.
  Status skip(std::uint64_t size) {
    char scratch[8192];
    while (size > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof scratch));
      TSY_ASSIGN_OR_RETURN(auto got, read_exact(scratch, take));
      if (!got) return fail(kPackageMalformed);
      size -= take;
    }
    return ok_status();
  }

 private:
  // Produces more output; false at the end of a complete stream.
  Result<bool> decompress_more() {
    if (!context_) return fail(kPackageMalformed);
    // Reached only when `output_` is used up, so it may be overwritten. It grows to full size for
    // the decoder and is trimmed below, because `read_exact` takes `output_.size()` as the end of
    // the valid bytes.
    output_.resize(ZSTD_DStreamOutSize());
    for (;;) {
      // Input left from the previous call is decoded before the file is read again.
      if (in_.pos == in_.size) {
        const ssize_t got = ::read(fd_, input_buffer_.data(), input_buffer_.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          return unpack_failed(errno);
        }
        if (got == 0) {
          // The end of the file is a clean end only between frames; inside one the archive was
          // truncated.
          if (frame_open_) return fail(kPackageMalformed);
          return false;
        }
        in_ = {input_buffer_.data(), static_cast<std::size_t>(got), 0};
      }
      ZSTD_outBuffer out{output_.data(), output_.size(), 0};
      const std::size_t left = ZSTD_decompressStream(context_.get(), &out, &in_);
      if (ZSTD_isError(left)) return fail(kPackageMalformed);
      // zstd returns 0 once a frame is fully decoded and flushed; another value that is no error
      // means the frame goes on.
      frame_open_ = left != 0;
      // A call can take input without producing output, for example on a frame header; the loop
      // then continues.
      if (out.pos > 0) {
        output_.resize(out.pos);
        output_pos_ = 0;
        return true;
      }
    }
  }

  int fd_;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> context_;
  std::vector<char> input_buffer_;
  // Points into `input_buffer_`, which must therefore not be resized after construction.
  ZSTD_inBuffer in_{nullptr, 0, 0};
  std::vector<char> output_;
  std::size_t output_pos_ = 0;
  bool frame_open_ = false;
};

// Used both for the entry being read and, in `Unpacker::run`, for the overrides waiting for the
// next entry.
struct Header {
  std::string name;
  std::string link;
  std::uint64_t size = 0;
  char type = '0';
  unsigned mode = 0644;
};

// Stops at the first NUL or at `length`, since a tar name that fills its field has no terminator.
std::string field(const char *block, std::size_t offset, std::size_t length) {
  std::size_t end = 0;
  while (end < length && block[offset + end] != '\0') ++end;
  return std::string(block + offset, end);
}

// Reads a tar number in either of its forms. Octal text may have leading spaces and must end in
// spaces or NULs: "0000644" gives 6*64 + 4*8 + 4 = 420. A blank field gives 0.
Result<std::uint64_t> number_field(const char *block, std::size_t offset, std::size_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(block + offset);
  std::uint64_t value = 0;
  if (bytes[0] & 0x80) {  // base-256
    for (std::size_t i = 1; i < length; ++i) {
      // Any bit in the top byte would be lost by the next shift, so the value is refused first.
      if (value >> 56) return fail(kPackageMalformed);
      value = (value << 8) | bytes[i];
    }
    // With the top bit set, the next bit is the sign; negative numbers are refused.
    return (bytes[0] & 0x40) ? Result<std::uint64_t>(fail(kPackageMalformed)) : Result<std::uint64_t>(value);
  }
  std::size_t i = 0;
  while (i < length && bytes[i] == ' ') ++i;
  for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
    if (value >> 60) return fail(kPackageMalformed);
    value = value * 8 + (bytes[i] - '0');
  }
  for (; i < length; ++i)
    if (bytes[i] != ' ' && bytes[i] != '\0') return fail(kPackageMalformed);
  return value;
}

// The header's sum is defined with its own eight checksum bytes counted as spaces, so bytes 148 to
// 155 are replaced while adding.
bool checksum_matches(const char *block) {
  auto stored = number_field(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum == *stored;
}

// "len key=value\n" records; only the keys that change the next entry are kept.
Status read_pax(const std::string &data, Header &next, bool &has_path, bool &has_link, bool &has_size) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t space = data.find(' ', at);
    if (space == std::string::npos) return fail(kPackageMalformed);
    std::size_t length = 0;
    for (std::size_t i = at; i < space; ++i) {
      // Checking `length` before each further digit also keeps a long run of digits from
      // overflowing it.
      if (data[i] < '0' || data[i] > '9' || length > data.size()) return fail(kPackageMalformed);
      length = length * 10 + (data[i] - '0');
    }
    // The length counts the whole record: its digits, the space and the newline. For "12
    // path=a/b\n" the space is at 2, so the record below is 12 - 2 - 2 = 8 characters, "path=a/b".
    // A missing length gives 0 and fails here.
    if (length <= space - at + 1 || at + length > data.size() || data[at + length - 1] != '\n')
      return fail(kPackageMalformed);
    const std::string record = data.substr(space + 1, at + length - space - 2);
    const std::size_t equals = record.find('=');
    if (equals == std::string::npos) return fail(kPackageMalformed);
    const std::string key = record.substr(0, equals);
    const std::string value = record.substr(equals + 1);
    if (key == "path")
      next.name = value, has_path = true;
    else if (key == "linkpath")
      next.link = value, has_link = true;
    else if (key == "size") {
      // Nineteen decimal digits always fit in 64 bits, so `stoull` cannot throw.
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return fail(kPackageMalformed);
      next.size = std::stoull(value);
      has_size = true;
    }
    at += length;
  }
  return ok_status();
}

// The entry's name as components under the folder; an empty list for the folder itself.
Result<std::vector<std::string>> entry_components(const std::string &name) {
  // A pax name can carry a NUL, at which the system calls would cut it; the name checked would
  // then differ from the one used.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return fail(kPackageUnsafeEntry);
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    // Clamping to the end lets the last component go through the same steps: "./a//b" yields "a"
    // and "b".
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    if (part == "..") return fail(kPackageUnsafeEntry);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

// The key form both sets of LinkLedger use: {"a", "b"} becomes "/a/b", and an empty list "".
std::string joined(const std::vector<std::string> &parts) {
  std::string path;
  for (const std::string &part : parts) path += "/" + part;
  return path;
}

// Judges the archive's links against what the archive has made before them. A target is
// walked from the link's own folder and must stay inside the unpacked folder; taken as
// text alone that is not enough, since an earlier link can make a name mean another
// folder (`d -> .` turns `d/d/../../x` into a way out). So no target may pass through a
// link the archive made, and no link may take a name that an earlier target passes
// through.
class LinkLedger {
 public:
  // `entry` must not be empty, which `place` ensures. For the link `d/l`, the target `../x` starts
  // at "/d", steps up and records "/x", while `../../x` steps above the root and is refused.
  bool admit(const std::vector<std::string> &entry, const std::string &target) {
    if (target.empty() || target.front() == '/' || traversed_.contains(joined(entry))) return false;
    std::vector<std::string> at(entry.begin(), entry.end() - 1);
    std::vector<std::string> walked;
    std::size_t pos = 0;
    while (pos <= target.size()) {
      const std::size_t slash = std::min(target.find('/', pos), target.size());
      const std::string part = target.substr(pos, slash - pos);
      if (part == "..") {
        if (at.empty()) return false;
        at.pop_back();
      } else if (!part.empty() && part != ".") {
        at.push_back(part);
        walked.push_back(joined(at));
        // The final component is tested as well, so a link to a link is refused. In the opposite
        // order, the `traversed_` test above refuses it.
        if (links_.contains(walked.back())) return false;
      }
      pos = slash + 1;
    }
    // Recorded only once the whole target has passed, so a refused link leaves both sets
    // unchanged.
    traversed_.insert(walked.begin(), walked.end());
    links_.insert(joined(entry));
    return true;
  }

 private:
  std::set<std::string> links_;
  // Every path an accepted target stepped on, its end included.
  std::set<std::string> traversed_;
};

class Unpacker {
 public:
  Unpacker(ZstdSource &source, int root) : source_(source), root_(root) {}

  Status run() {
    // Extension headers fill `pending`; the flags, not its values, tell which fields apply to the
    // next entry.
    Header pending;
    bool has_path = false, has_link = false, has_size = false;
    for (std::size_t entries = 0;; ++entries) {
      if (entries > kMaxEntries) return fail(kPackageTooLarge);
      char block[kBlock];
      TSY_ASSIGN_OR_RETURN(auto got, source_.read_exact(block, kBlock));
      if (!got) return fail(kPackageMalformed);
      // A zero block ends the archive, and nothing after it is read. The test must precede the
      // checksum: the blanked field alone sums to 8 * 32 = 256, while the stored value reads as 0.
      // A stream that ends without such a block is malformed.
      if (std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) return ok_status();
      if (!checksum_matches(block)) return fail(kPackageMalformed);
      Header header;
      header.type = block[156];
      header.name = field(block, 0, 100);
      const std::string prefix = field(block, 345, 155);
      if (std::memcmp(block + 257, "ustar", 5) == 0 && !prefix.empty()) header.name = prefix + "/" + header.name;
      header.link = field(block, 157, 100);
      TSY_ASSIGN_OR_RETURN(auto size, number_field(block, 124, 12));
      header.size = size;
      TSY_ASSIGN_OR_RETURN(auto mode, number_field(block, 100, 8));
      header.mode = static_cast<unsigned>(mode & 07777);
      if (has_path) header.name = pending.name;
      if (has_link) header.link = pending.link;
      if (has_size) header.size = pending.size;

      if (header.type == 'x' || header.type == 'g' || header.type == 'L' || header.type == 'K') {
        // Checked before the allocation, as the size comes from the archive.
        if (header.size > kMaxNameBytes * 16) return fail(kPackageMalformed);
        std::string data(header.size, '\0');
        TSY_TRY(read_data(data.data(), header.size));
        // A 'g' header is read only to get past it; its records have no effect.
        if (header.type == 'x') TSY_TRY(read_pax(data, pending, has_path, has_link, has_size));
        // `c_str()` drops the NUL that GNU long names are stored with.
        if (header.type == 'L') pending.name = data.c_str(), has_path = true;
        if (header.type == 'K') pending.link = data.c_str(), has_link = true;
        continue;
      }
      // Overrides hold for one entry only; leaving them set would rename the following one.
      has_path = has_link = has_size = false;
      TSY_TRY(place(header));
    }
  }

 private:
  // Reads `size` bytes of entry data and the padding after them.
  Status read_data(char *out, std::uint64_t size) {
    TSY_ASSIGN_OR_RETURN(auto got, source_.read_exact(out, static_cast<std::size_t>(size)));
    if (!got && size > 0) return fail(kPackageMalformed);
    // Data fills whole blocks: 1000 bytes leave 1000 % 512 = 488 in the last one, so 24 are
    // skipped. The outer modulo gives 0 for an exact multiple.
    return source_.skip((kBlock - size % kBlock) % kBlock);
  }

  // Creates one entry and leaves the source at the next header.
  Status place(const Header &header) {
    TSY_ASSIGN_OR_RETURN(auto parts, entry_components(header.name));
    const bool regular = header.type == '0' || header.type == '\0' || header.type == '7';
    if (header.type == '5') {
      // An entry for the folder itself, such as "./", has no components and needs no work. The
      // archive's mode for a directory is not applied.
      if (!parts.empty()) TSY_TRY(make_directories(parts, parts.size()));
      return source_.skip((header.size + kBlock - 1) / kBlock * kBlock);
    }
    if (parts.empty() || (!regular && header.type != '2')) return fail(kPackageUnsafeEntry);
    if (header.type == '2' && !links_.admit(parts, header.link)) return fail(kPackageUnsafeEntry);
    // Parents are made on demand, so the archive need not list a folder before its files.
    TSY_TRY(make_directories(parts, parts.size() - 1));
    TSY_ASSIGN_OR_RETURN(auto parent, open_beneath(parts, parts.size() - 1));
    const std::string &leaf = parts.back();
    if (header.type == '2') {
      if (::symlinkat(header.link.c_str(), parent.get(), leaf.c_str()) != 0) return unpack_failed(errno);
      return source_.skip((header.size + kBlock - 1) / kBlock * kBlock);
    }
    unpacked_ += header.size;
    if (unpacked_ > kMaxUnpackedBytes) return fail(kPackageTooLarge);
    // For example, 0777 becomes 0755, 0444 becomes 0644, and set-user-ID bits are dropped.
    const mode_t mode = (header.mode & 0555) | 0200;
    platform::UniqueFd file(
        ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // O_EXCL makes a second entry of the same name fail, which counts as a malformed archive
    // rather than a write error.
    if (!file) return errno == EEXIST ? fail(kPackageMalformed) : unpack_failed(errno);
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = header.size;
    while (left > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      TSY_ASSIGN_OR_RETURN(auto got, source_.read_exact(buffer.data(), take));
      if (!got) return fail(kPackageMalformed);
      Status written = platform::write_all(file.get(), std::string_view(buffer.data(), take));
      if (!written) return fail(kPackageWriteFailed + written.error());
      left -= take;
    }
    // The mode given to `openat` is reduced by the process umask; this sets it in full.
    if (::fchmod(file.get(), mode) != 0) return unpack_failed(errno);
    return source_.skip((kBlock - header.size % kBlock) % kBlock);
  }

  // The folder of the first `count` components, opened without following any link and
  // without leaving the root.
  Result<platform::UniqueFd> open_beneath(const std::vector<std::string> &parts, std::size_t count) {
    // With a `count` of 0 this stays ".", the root itself.
    std::string relative = ".";
    for (std::size_t i = 0; i < count; ++i) relative += "/" + parts[i];
    open_how how{};
    // O_PATH is enough, as the descriptor only serves as the base for the `*at` calls.
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    platform::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root_, relative.c_str(), &how, sizeof how)));
    if (!fd)
      return errno == ELOOP || errno == EXDEV || errno == ENOTDIR
                 ? Result<platform::UniqueFd>(fail(kPackageUnsafeEntry))
                 : Result<platform::UniqueFd>(unpack_failed(errno));
    return fd;
  }

  Status make_directories(const std::vector<std::string> &parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      TSY_ASSIGN_OR_RETURN(auto parent, open_beneath(parts, i));
      // An existing name is accepted without looking at its type. If it is a link or a file,
      // opening a deeper folder through it fails in `open_beneath`.
      if (::mkdirat(parent.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return unpack_failed(errno);
    }
    return ok_status();
  }

  ZstdSource &source_;
  int root_;
  LinkLedger links_;
  std::uint64_t unpacked_ = 0;
};

}  // namespace

Status unpack_release_archive(const fs::path &archive, const fs::path &destination) {
  platform::UniqueFd input(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!input) return unpack_failed(errno);
  // `mkdir` fails on an existing path, so the tree starts empty. The archive is opened first, so
  // an unreadable one leaves no folder behind.
  if (::mkdir(destination.c_str(), 0755) != 0) return unpack_failed(errno);
  platform::UniqueFd root(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return unpack_failed(errno);
  // `source` and `unpacker` hold plain descriptor numbers, so `input` and `root` must outlive
  // them.
  ZstdSource source(input.get());
  Unpacker unpacker(source, root.get());
  return unpacker.run();
}

}  // namespace tessary::maintenance
