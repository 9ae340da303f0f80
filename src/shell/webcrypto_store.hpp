#pragma once
// The front end's local WebCrypto key as the window shell holds it: ready with the key
// bytes, or "migration required" with the reason the key could not be loaded (the
// stored data is kept; the page offers the migration).
//
// WebKitGTK does not ask the application for the master key that wraps WebCrypto keys:
// it keeps that key in the desktop's Secret Service itself. So no web view is handed a
// key here and no key request ever reaches the application ("keyRequests" stays 0); the
// store still tells the page whether the local key is usable, and the migration replaces
// it, so the page's flow is the same on every desktop.
//
// Status object: {"status": "ready" | "migration-required", "message" (only when a
// migration is required), "keyRequests": number}.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessary::shell::webcrypto_store {

class Store {
 public:
  // The key as loading it answered (store/webcrypto_key.hpp); a failure leaves the
  // store in the migration-required state with the failure's text.
  explicit Store(Result<std::string> key);

  void replace(std::string key);
  bool ready() const;
  nlohmann::json status() const;

 private:
  mutable std::mutex mutex_;
  bool ready_ = false;
  std::string key_;      // when ready
  std::string message_;  // when a migration is required
};

}  // namespace tessary::shell::webcrypto_store
