#include "trace/state/trace_index_reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace tessary::trace {
namespace {

using nlohmann::json;
using DomParser = nlohmann::detail::json_sax_dom_parser<json>;

// The nesting the rest of the code can take (writing and freeing a tree recurse once
// per level); the fast reader refuses deeper text the same way.
constexpr std::size_t kIndexReaderMaxDepth = 500;

// Feeds the tree parser, except inside "usageOnly"."summaries" of the top object, whose
// elements are parsed one at a time apart and moved to the list.
class SummaryDivertingReader {
 public:
  SummaryDivertingReader(json &root, UsageSummaryList &summaries, SessionEntryList *sessions)
      : main_(root, false), summaries_(summaries), sessions_(sessions) {}

  bool null() { return primitive(json()); }
  bool boolean(bool value) { return primitive(json(value)); }
  bool number_integer(json::number_integer_t value) { return primitive(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return primitive(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t &text) {
    if (element_) return element_->number_float(value, text);
    if (diverting()) return take_element(json(value));
    return main_.number_float(value, text);
  }
  bool string(json::string_t &value) {
    if (element_) return element_->string(value);
    if (diverting()) return take_element(json(std::move(value)));
    return main_.string(value);
  }
  bool binary(json::binary_t &value) {
    if (element_) return element_->binary(value);
    return main_.binary(value);
  }
  bool start_object(std::size_t size) { return start(true, size); }
  bool start_array(std::size_t size) { return start(false, size); }
  bool end_object() { return end(true); }
  bool end_array() { return end(false); }
  bool key(json::string_t &name) {
    if (element_) return element_->key(name);
    if (!frames_.empty()) frames_.back().key = name;
    // A repeated key: the later value wins, so its summaries are the ones kept.
    if ((frames_.size() == 1 && name == "usageOnly") || (frames_.size() == 2 && in_usage_only() && name == "summaries"))
      summaries_.clear();
    if (frames_.size() == 1 && name == "sessions" && sessions_ != nullptr) sessions_->clear();
    return main_.key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string &token, const Exception &error) {
    failed_ = true;
    return main_.parse_error(position, token, error);
  }
  bool failed() const { return failed_ || main_.is_errored(); }

 private:
  struct Frame {
    bool object = false;
    std::string key;
  };

  bool in_usage_only() const {
    return frames_.size() >= 2 && frames_[0].object && frames_[0].key == "usageOnly" && frames_[1].object;
  }
  // The innermost open container of the tree is the summaries array.
  bool in_summaries() const {
    return frames_.size() == 3 && in_usage_only() && frames_[1].key == "summaries" && !frames_[2].object;
  }
  // The innermost open container of the tree is the top object's "sessions" array, and
  // its entries go to the list.
  bool in_sessions() const {
    return sessions_ != nullptr && frames_.size() == 2 && frames_[0].object && frames_[0].key == "sessions" &&
           !frames_[1].object;
  }
  bool diverting() const { return in_summaries() || in_sessions(); }
  bool primitive(json value) {
    if (element_) return forward(*element_, value);
    if (diverting()) return take_element(std::move(value));
    return forward(main_, value);
  }
  static bool forward(DomParser &parser, const json &value) {
    switch (value.type()) {
      case json::value_t::boolean:
        return parser.boolean(value.get<bool>());
      case json::value_t::number_integer:
        return parser.number_integer(value.get<json::number_integer_t>());
      case json::value_t::number_unsigned:
        return parser.number_unsigned(value.get<json::number_unsigned_t>());
      default:
        return parser.null();
    }
  }
  bool take_element(json value) {
    if (in_sessions()) {
      // The tree's array stays empty: the entries live in the list only.
      sessions_->push_back(value);
      return true;
    }
    summaries_.push_back(value);
    json::binary_t placeholder;
    return main_.binary(placeholder);
  }
  bool start(bool object, std::size_t size) {
    if (frames_.size() + element_depth_ >= kIndexReaderMaxDepth) {
      failed_ = true;
      return false;
    }
    if (element_) {
      ++element_depth_;
      return object ? element_->start_object(size) : element_->start_array(size);
    }
    if (diverting()) {
      element_value_ = json();
      element_.emplace(element_value_, false);
      element_depth_ = 1;
      return object ? element_->start_object(size) : element_->start_array(size);
    }
    frames_.push_back({object, {}});
    return object ? main_.start_object(size) : main_.start_array(size);
  }
  bool end(bool object) {
    if (element_) {
      if (!(object ? element_->end_object() : element_->end_array())) return false;
      if (--element_depth_ > 0) return true;
      element_.reset();
      return take_element(std::move(element_value_));
    }
    if (!frames_.empty()) frames_.pop_back();
    return object ? main_.end_object() : main_.end_array();
  }

  DomParser main_;
  UsageSummaryList &summaries_;
  SessionEntryList *sessions_;
  std::vector<Frame> frames_;
  // The summary being read, while inside one that is an object or array.
  json element_value_;
  std::optional<DomParser> element_;
  std::size_t element_depth_ = 0;
  bool failed_ = false;
};

}  // namespace

namespace {

std::optional<json> read_index_diverting(std::string_view text, UsageSummaryList &summaries,
                                         SessionEntryList *sessions) {
  json root;
  SummaryDivertingReader reader(root, summaries, sessions);
  const bool read = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
  if (!read || reader.failed() || root.is_discarded()) {
    summaries.clear();
    if (sessions != nullptr) sessions->clear();
    return std::nullopt;
  }
  return root;
}

}  // namespace

std::optional<json> read_trace_index_text(std::string_view text, UsageSummaryList &summaries) {
  summaries.clear();
  // Without any summaries the faster reader of whole trees serves. (A key spelt with
  // escapes leaves its summaries as trees, which `take_usage_summaries` takes as well.)
  if (text.find("summaries") == std::string_view::npos) return base::try_parse_json(text);
  return read_index_diverting(text, summaries, nullptr);
}

std::optional<json> read_trace_index_text(std::string_view text, UsageSummaryList &summaries,
                                          SessionEntryList &sessions) {
  summaries.clear();
  sessions.clear();
  return read_index_diverting(text, summaries, &sessions);
}

bool is_summary_placeholder(const json &element) { return element.is_binary() && element.get_binary().empty(); }

}  // namespace tessary::trace
