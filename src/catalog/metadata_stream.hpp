#pragma once
// The metadata push task: without a push URL it requests a full refresh on a fixed
// period; with one it keeps a server-sent-events subscription open, turns every
// "metadata" event into a refresh request, remembers the last event id across
// restarts, and still requests a "fallback" refresh on the period.
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::catalog {

struct MetadataContext;
class MetadataRequestQueue;

inline constexpr const char *kMetadataStreamStateFile = "metadata-stream-state.json";
inline constexpr std::size_t kEventBufferLimitBytes = 524'288;
inline constexpr std::size_t kEventIdLimitBytes = 256;

struct MetadataEvent {
  std::string type = "message";
  std::vector<std::string> data;
  std::optional<std::string> id;
};

// Cuts every complete event (ended by "\n\n" or "\r\n\r\n") off the front of `buffer`.
std::vector<std::string> cut_metadata_events(std::string &buffer);
// Nothing when the text is not valid UTF-8.
std::optional<MetadataEvent> parse_metadata_event(std::string_view text);
// The "push" refresh request of a "metadata" event; nothing for other events, data
// that is not JSON or an empty topic list.
std::optional<nlohmann::json> metadata_push_request(const MetadataEvent &event);
// The stored last event id ("" when none or unusable).
std::string read_last_event_id(const std::filesystem::path &data_dir);
Status store_last_event_id(const std::filesystem::path &data_dir, const std::string &id);

// Feeds received chunks through the event cutter and parser, storing ids and
// queueing requests (a send waiting for room ends when `stop` is requested). A returned
// message ends the connection.
class MetadataEventReader {
 public:
  MetadataEventReader(std::filesystem::path data_dir, std::string last_event_id, MetadataRequestQueue &queue,
                      std::stop_token stop = {});
  // Nothing while the stream may go on; else the message that ends the connection.
  std::optional<std::string> feed(std::string_view chunk);
  const std::string &last_event_id() const { return last_event_id_; }

 private:
  std::filesystem::path data_dir_;
  std::string last_event_id_;
  MetadataRequestQueue &queue_;
  std::stop_token stop_;
  std::string buffer_;
};

// The push task body; ends at shutdown or when the stop flag is seen.
void subscribe_metadata_push(MetadataContext context, std::shared_ptr<MetadataRequestQueue> queue);

}  // namespace tessary::catalog
