/*
 * Keeps the key, or the text of the failure to load it, behind one mutex, so status() cannot pair
 * a new state with an old message.
 */
#include "shell/webcrypto_store.hpp"

namespace tessary::shell::webcrypto_store {

Store::Store(Result<std::string> key) {
  // No lock here: no other thread can reach the store during construction.
  ready_ = key.ok();
  if (ready_) {
    key_ = std::move(*key);
  } else {
    message_ = key.error();
  }
}

void Store::replace(std::string key) {
  std::lock_guard lock(mutex_);
  ready_ = true;
  key_ = std::move(key);
  message_.clear();
}

bool Store::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

nlohmann::json Store::status() const {
  std::lock_guard lock(mutex_);
  nlohmann::json status = {{"status", ready_ ? "ready" : "migration-required"}};
  if (!ready_) status["message"] = message_;
  status["keyRequests"] = 0;
  return status;
}

}  // namespace tessary::shell::webcrypto_store
