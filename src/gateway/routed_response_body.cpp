/*
 * Wraps an answer body so that its text can be shown to the account router on the way to the
 * reader. next() pulls one chunk, passes a good one to scan() and returns it unaltered; the end or
 * a failure leads to finish(), which gives the lease back. Calls to next() must not overlap, since
 * they share inner_ and the scan buffer.
 */
#include "gateway/routed_response_body.hpp"

#include <optional>

#include "accounts/account_cooldowns.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;

class RoutedResponseBody final : public net::BodyStream {
 public:
  RoutedResponseBody(net::BodyStreamPtr inner, bool event_stream, accounts::AccountLease lease,
                     std::shared_ptr<accounts::RoutingState> routing)
      : inner_(std::move(inner)),
        event_stream_(event_stream),
        lease_(std::move(lease)),
        account_id_(lease_.account_id()),
        routing_(std::move(routing)) {}

  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    // Reached when next() is called again after the end, or when no body was given; in the second
    // case the lease is released here.
    if (!inner_) {
      finish();
      co_return std::nullopt;
    }
    std::optional<net::BodyChunk> chunk = co_await inner_->next();
    if (!chunk || !chunk->ok()) {
      finish();
      co_return chunk;
    }
    scan(**chunk);
    co_return chunk;
  }

 private:
  void scan(const std::string &bytes) {
    if (buffer_.size() + bytes.size() > kRoutedScanLimit) {
      buffer_.clear();
      return;
    }
    buffer_ += bytes;
    // A plain body can be split anywhere, so the whole text so far is classified again with each
    // chunk.
    if (!event_stream_) {
      accounts::classify_stream_quota_error(*routing_, account_id_, buffer_);
      return;
    }
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      // The event is copied out before the erase because the line views point into it. From "data:
      // a\n\ndata: b" the loop classifies "a" and leaves "data: b" for the next chunk.
      const std::string event = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 2);
      std::size_t start = 0;
      while (start < event.size()) {
        std::size_t stop = event.find('\n', start);
        if (stop == std::string::npos) stop = event.size();
        const std::string_view line(event.data() + start, stop - start);
        if (line.size() > 5 && line.starts_with("data: "))
          accounts::classify_stream_quota_error(*routing_, account_id_, line.substr(6));
        start = stop + 1;
      }
    }
  }

  // The end (or failure) of the body: nothing more is held for it.
  void finish() {
    inner_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    lease_.release();
  }

  net::BodyStreamPtr inner_;
  bool event_stream_;
  // Must stay declared before account_id_, whose initialiser reads it.
  accounts::AccountLease lease_;
  std::string account_id_;
  std::shared_ptr<accounts::RoutingState> routing_;
  std::string buffer_;
};

}  // namespace

net::BodyStreamPtr routed_response_body(net::BodyStreamPtr inner, bool event_stream, accounts::AccountLease lease,
                                        std::shared_ptr<accounts::RoutingState> routing) {
  return std::make_unique<RoutedResponseBody>(std::move(inner), event_stream, std::move(lease), std::move(routing));
}

}  // namespace tessary::gateway
