#pragma once
// The trace store's live event channel: texts such as "event: trace\ndata: {...}\n\n"
// broadcast to every open dashboard event stream. Each receiver keeps at most
// `capacity` texts; when a slow receiver falls behind, the oldest are dropped and the
// receiver is told how many it missed, so it can reset its view.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessary::store {

class LiveEventChannel {
 public:
  struct Received {
    enum class Kind { kMessage, kLagged, kEmpty, kClosed };
    Kind kind = Kind::kEmpty;
    std::string text;          // kMessage
    std::uint64_t skipped = 0;  // kLagged
  };

  class Receiver {
   public:
    // Next text without waiting.
    Received try_receive();
    // Waits up to `timeout` for the next text.
    Received receive_for(std::chrono::milliseconds timeout);

   private:
    friend class LiveEventChannel;
    Received take_locked();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::uint64_t skipped_ = 0;
    bool closed_ = false;
    std::size_t capacity_ = 0;
  };

  explicit LiveEventChannel(std::size_t capacity = 16) : capacity_(capacity) {}
  ~LiveEventChannel();

  std::shared_ptr<Receiver> subscribe();
  // Delivers to every live receiver; with nobody listening the text is dropped.
  void send(const std::string &text);
  std::size_t receiver_count();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
  std::size_t capacity_;
};

}  // namespace tessary::store
