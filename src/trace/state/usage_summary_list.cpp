/*
 * Appended summaries gather as newline-ended texts in an open buffer, which is turned into a zstd
 * frame once it is large enough. Walks go through the sealed blocks first and the open buffer
 * last, so a summary's index is its position across both. Token totals per source resume from the
 * count of summaries already added up, which makes every operation that shortens the list
 * responsible for resetting that count. The image writer and reader depend on the same fields in
 * the same order and widths.
 */
#include "trace/state/usage_summary_list.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>
#include <zstd.h>

#include "base/json_text.hpp"

namespace tessary::trace {
namespace {

// Summaries of one block differ in a few figures: a fast level already takes them to a
// few tens of bytes each.
constexpr int kSummaryBlockLevel = 3;

// Calls `visit` for each "\n"-ended text of `texts` from the `skip`-th on; false when
// `visit` asked to stop.
bool visit_block_texts(std::string_view texts, std::size_t skip, const std::function<bool(std::string_view)> &visit) {
  // With "a\nb\nc\n" and skip 1, index 0 is passed over and "b" and "c" are visited. Two line
  // feeds in a row make an empty text that still counts, so indexes stay in step with the block's
  // count.
  std::size_t start = 0;
  for (std::size_t index = 0; start < texts.size(); ++index) {
    std::size_t end = texts.find('\n', start);
    if (end == std::string_view::npos) end = texts.size();
    if (index >= skip && !visit(texts.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

void UsageSummaryList::push_back(const nlohmann::json &summary) { push_text(base::wire_json(summary)); }

// The text must hold no raw line feed: a sealed block is split at line feeds but counted by
// pushes, so an extra one would shift the position of every later summary in that block.
void UsageSummaryList::push_text(std::string_view text) {
  listed_ = true;
  if (open_.capacity() < kBlockBytes) open_.reserve(kBlockBytes);
  open_.append(text);
  open_ += '\n';
  open_ends_.push_back(open_.size());
  // The text that crosses the limit stays in the block: 65,530 bytes plus a text of 100 and its
  // line feed seals 65,631 bytes.
  if (open_.size() >= kBlockBytes) seal_open_block();
}

void UsageSummaryList::seal_open_block() {
  if (open_ends_.empty()) return;
  Block block;
  block.count = open_ends_.size();
  block.text_bytes = open_.size();
  // ZSTD_compressBound gives the worst-case frame size, so text that does not shrink still fits.
  // The spare room is given back once the real size is known.
  std::string frame(ZSTD_compressBound(open_.size()), '\0');
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), open_.data(), open_.size(), kSummaryBlockLevel);
  if (ZSTD_isError(n)) {
    // Kept as they are: a block costs more memory, never a summary.
    block.frame = open_;
  } else {
    frame.resize(n);
    frame.shrink_to_fit();
    block.frame = std::move(frame);
    block.compressed = true;
  }
  sealed_count_ += block.count;
  sealed_.push_back(std::move(block));
  open_.clear();
  open_ends_.clear();
}

namespace {

// Bytes are copied in the machine's own order, and the width comes from the argument's type. The
// casts in write_image therefore have to match the variable types in read_image.
template <class Number>
void put_image_number(std::string &out, Number value) {
  char bytes[sizeof(Number)];
  std::memcpy(bytes, &value, sizeof(Number));
  out.append(bytes, sizeof(Number));
}

template <class Number>
bool take_image_number(std::string_view &in, Number &value) {
  if (in.size() < sizeof(Number)) return false;
  std::memcpy(&value, in.data(), sizeof(Number));
  in.remove_prefix(sizeof(Number));
  return true;
}

void put_image_text(std::string &out, std::string_view text) {
  put_image_number(out, static_cast<std::uint64_t>(text.size()));
  out.append(text);
}

bool take_image_text(std::string_view &in, std::string &text) {
  std::uint64_t size = 0;
  // The length is checked against the bytes left before anything is copied, so a damaged length
  // cannot cause a huge allocation.
  if (!take_image_number(in, size) || size > in.size()) return false;
  text.assign(in.substr(0, static_cast<std::size_t>(size)));
  in.remove_prefix(static_cast<std::size_t>(size));
  return true;
}

}  // namespace

void UsageSummaryList::write_image(std::string &out) const {
  put_image_number(out, static_cast<std::uint8_t>(listed_ ? 1 : 0));
  put_image_number(out, static_cast<std::uint64_t>(sealed_.size()));
  for (const Block &block : sealed_) {
    put_image_number(out, static_cast<std::uint64_t>(block.count));
    put_image_number(out, static_cast<std::uint64_t>(block.text_bytes));
    put_image_number(out, static_cast<std::uint8_t>(block.compressed ? 1 : 0));
    put_image_text(out, block.frame);
  }
  put_image_text(out, open_);
  put_image_number(out, static_cast<std::uint64_t>(open_ends_.size()));
  for (std::size_t end : open_ends_) put_image_number(out, static_cast<std::uint64_t>(end));
}

// Every field is checked while it is read, and the first failure empties the list. In that case
// `in` may already have moved past part of the image.
bool UsageSummaryList::read_image(std::string_view &in) {
  clear();
  std::uint8_t listed = 0;
  std::uint64_t blocks = 0;
  bool ok = take_image_number(in, listed) && take_image_number(in, blocks) && listed <= 1;
  for (std::uint64_t i = 0; ok && i < blocks; ++i) {
    Block block;
    std::uint64_t count = 0;
    std::uint64_t text_bytes = 0;
    std::uint8_t compressed = 0;
    ok = take_image_number(in, count) && take_image_number(in, text_bytes) && take_image_number(in, compressed) &&
         compressed <= 1 && take_image_text(in, block.frame) && count > 0;
    block.count = static_cast<std::size_t>(count);
    block.text_bytes = static_cast<std::size_t>(text_bytes);
    block.compressed = compressed == 1;
    // Uncompressed blocks are handed out straight from the frame, so its size has to agree with
    // the recorded text size.
    if (ok && !block.compressed) ok = block.frame.size() == block.text_bytes;
    if (!ok) break;
    sealed_count_ += block.count;
    sealed_.push_back(std::move(block));
  }
  std::uint64_t ends = 0;
  // Each text takes at least its own line feed, so there can be no more ends than bytes.
  ok = ok && take_image_text(in, open_) && take_image_number(in, ends) && ends <= open_.size();
  std::size_t previous = 0;
  for (std::uint64_t i = 0; ok && i < ends; ++i) {
    std::uint64_t end = 0;
    // Ends must rise and each must follow a line feed: "ab\nc\n" has ends 3 and 5. The last end
    // must also equal the buffer's size, or trailing bytes would belong to no summary.
    ok = take_image_number(in, end) && end > previous && end <= open_.size() && open_[end - 1] == '\n';
    previous = static_cast<std::size_t>(end);
    open_ends_.push_back(previous);
  }
  ok = ok && previous == open_.size();
  if (!ok) {
    clear();
    return false;
  }
  listed_ = listed == 1;
  return true;
}

void UsageSummaryList::clear() {
  // The totals go with the list; a leftover count would make tokens_by_source skip the first
  // summaries added afterwards.
  by_source_.clear();
  by_source_count_ = 0;
  sealed_.clear();
  sealed_.shrink_to_fit();
  sealed_count_ = 0;
  open_ = std::string();
  open_ends_ = std::vector<std::size_t>();
  listed_ = false;
}

// The kept texts are pushed into a new list, which seals its blocks afresh and starts with no
// cached totals, since those cannot be cut back. The flag is copied because a count of 0 pushes
// nothing that would set it.
void UsageSummaryList::truncate(std::size_t count) {
  if (count >= size()) return;
  UsageSummaryList kept;
  kept.listed_ = listed_;
  std::size_t taken = 0;
  for_each_text(0, [&](std::string_view text) {
    if (taken++ == count) return false;
    kept.push_text(text);
    return true;
  });
  *this = std::move(kept);
}

// Blocks that end before `from` are not inflated: with two blocks of 100 and `from` 150, the
// second is entered with skip 50. A visitor that stops the walk still gets true. The views handed
// out last only for the call, as they point into a temporary or the open buffer.
bool UsageSummaryList::for_each_text(std::size_t from, const std::function<bool(std::string_view)> &visit) const {
  std::size_t first = 0;
  for (const Block &block : sealed_) {
    const std::size_t next = first + block.count;
    if (from < next) {
      const std::size_t skip = from > first ? from - first : 0;
      if (!block.compressed) {
        if (!visit_block_texts(block.frame, skip, visit)) return true;
      } else {
        std::string texts(block.text_bytes, '\0');
        const std::size_t n = ZSTD_decompress(texts.data(), texts.size(), block.frame.data(), block.frame.size());
        // A frame compressed here in memory: it cannot fail short of damaged memory, and
        // the caller is told rather than given a shorter list.
        if (ZSTD_isError(n) || n != block.text_bytes) return false;
        if (!visit_block_texts(texts, skip, visit)) return true;
      }
    }
    first = next;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < open_ends_.size(); ++i) {
    const std::size_t end = open_ends_[i];
    if (first + i >= from && !visit(std::string_view(open_).substr(start, end - 1 - start))) return true;
    start = end;
  }
  return true;
}

bool UsageSummaryList::for_each(std::size_t from, const std::function<bool(const nlohmann::json &)> &visit) const {
  return for_each_text(from, [&](std::string_view text) {
    auto parsed = base::try_parse_json(text);
    return !parsed || visit(*parsed);
  });
}

bool UsageSummaryList::tokens_by_source(std::vector<SourceTokens> &out) const {
  // Counting works on a copy, so a failed walk leaves the cached totals and their count as they
  // were.
  std::vector<SourceTokens> counted = by_source_;
  const bool read = for_each(by_source_count_, [&](const nlohmann::json &summary) {
    if (!summary.is_object()) return true;
    auto source = summary.find("source");
    const std::string key = source == summary.end() ? "null" : base::wire_json(*source);
    auto at = std::find_if(counted.begin(), counted.end(), [&](const SourceTokens &s) { return s.source == key; });
    if (at == counted.end()) at = counted.insert(counted.end(), SourceTokens{key, 0, 0});
    auto tokens = summary.find("totalTokens");
    // A source without a token count has been listed by now, with zero tokens.
    if (tokens == summary.end()) return true;
    // Negative integers fail this test and go to `other` with the fractions, as the unsigned sum
    // cannot take them.
    if (tokens->is_number_unsigned() || (tokens->is_number_integer() && tokens->get<std::int64_t>() >= 0)) {
      const auto add = tokens->get<std::uint64_t>();
      at->tokens = add > UINT64_MAX - at->tokens ? UINT64_MAX : at->tokens + add;
    } else if (tokens->is_number()) {
      at->other += tokens->get<double>();
    }
    return true;
  });
  if (!read) return false;
  by_source_ = counted;
  by_source_count_ = size();
  out = std::move(counted);
  return true;
}

std::size_t UsageSummaryList::bytes_held() const {
  std::size_t bytes = sealed_.capacity() * sizeof(Block) + open_ends_.capacity() * sizeof(std::size_t);
  // A capacity of 15 or less is taken to be held inside the string object, without a heap buffer.
  if (open_.capacity() > 15) bytes += open_.capacity() + 1;
  for (const Block &block : sealed_) {
    if (block.frame.capacity() > 15) bytes += block.frame.capacity() + 1;
  }
  return bytes;
}

}  // namespace tessary::trace
