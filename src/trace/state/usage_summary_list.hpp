#pragma once
// The usage-only summaries of the index ("usageOnly"."summaries" of index.json), held
// apart from the index tree: one is added per record written in usage-only mode, so a
// tree of a few dozen nodes each would make the process grow by kilobytes per record.
// Here each summary is its compact JSON text; texts are kept in blocks, and a full
// block is compressed once (successive summaries are nearly alike), so what a summary
// costs is tens of bytes. Readers walk the list in order; a sealed block is inflated
// for the walk and dropped after it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessary::trace {

class UsageSummaryList {
 public:
  // Texts gathered before a block is compressed (the open block never holds more).
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

  // Adds a summary at the end (kept as its compact JSON text).
  void push_back(const nlohmann::json &summary);
  // Adds a summary given as its compact JSON text (as `for_each_text` hands it out).
  void push_text(std::string_view text);
  std::size_t size() const { return sealed_count_ + open_ends_.size(); }
  bool empty() const { return size() == 0; }
  void clear();
  // Keeps the first `count` summaries.
  void truncate(std::size_t count);
  // Calls `visit` with the compact text of each summary from `from` on, in order, until
  // it answers false. False when a block could not be read (the walk stops there).
  bool for_each_text(std::size_t from, const std::function<bool(std::string_view)> &visit) const;
  // Each summary from `from` on, parsed (a text that does not parse is skipped, which
  // cannot happen to texts written here).
  bool for_each(std::size_t from, const std::function<bool(const nlohmann::json &)> &visit) const;
  // Whether the index lists "summaries" at all (an index written before usage-only
  // records, or an empty one, has none; adding a summary lists them).
  bool listed() const { return listed_; }
  void set_listed(bool listed) { listed_ = listed; }
  // Heap bytes the list holds (buffers counted at their capacity).
  std::size_t bytes_held() const;
  // The list as bytes (its blocks as they are held) for a later run of the same build to
  // take up again with `read_image`, which replaces the list with the one at the front of
  // `in` and moves `in` past it; false when the bytes are not such an image (the list is
  // then empty).
  void write_image(std::string &out) const;
  bool read_image(std::string_view &in);

  // The numeric "totalTokens" of the object summaries added up per "source", as the
  // dashboard's totals count them: non-negative integers exactly (saturating), any other
  // number apart. Sources in the order they first appear, each as its compact JSON text
  // ("null" when absent).
  struct SourceTokens {
    std::string source;
    std::uint64_t tokens = 0;
    double other = 0;
  };
  // Kept between calls and brought up to date from the summaries added since, so a call
  // does not cost a walk over the whole history. False when a block could not be read.
  bool tokens_by_source(std::vector<SourceTokens> &out) const;

 private:
  struct Block {
    // One zstd frame of the texts, each ended by "\n" (compact JSON holds no raw line
    // feed); the texts themselves when compression failed.
    std::string frame;
    bool compressed = false;
    std::size_t count = 0;
    std::size_t text_bytes = 0;
  };
  void seal_open_block();

  std::vector<Block> sealed_;
  std::size_t sealed_count_ = 0;
  // The open block: texts each ended by "\n", and where each ends.
  std::string open_;
  std::vector<std::size_t> open_ends_;
  bool listed_ = false;
  // What `tokens_by_source` counted so far, and over how many summaries.
  mutable std::vector<SourceTokens> by_source_;
  mutable std::size_t by_source_count_ = 0;
};

}  // namespace tessary::trace
