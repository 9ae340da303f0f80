#pragma once
// A desktop's tray for the window tests: a private D-Bus session bus (its own daemon,
// no activatable services) and, when asked for, a status notifier watcher on it that
// takes the items' registrations the way a panel does. The test then reads an item's
// menu and chooses its entries through the menu's own D-Bus interface
// (com.canonical.dbusmenu), as a panel does when the user clicks.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace tessary::testing {

struct TrayEntry {
  int id = 0;  // the menu's own item number
  std::string label;
  bool enabled = true;
};

struct TrayLayout {
  unsigned revision = 0;  // grows with every new layout
  std::vector<TrayEntry> entries;
};

class TrayHost {
 public:
  // Starts the bus (its configuration written into `dir`) and the watcher when
  // `with_watcher`.
  TrayHost(const std::filesystem::path &dir, bool with_watcher);
  ~TrayHost();
  TrayHost(const TrayHost &) = delete;
  TrayHost &operator=(const TrayHost &) = delete;

  const Status &started() const { return started_; }
  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string &address() const { return address_; }

  // Waits until an item registered with the watcher; false after `limit`.
  bool wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // How many times an item has registered with the watcher so far.
  std::size_t registrations();
  // The registered item's menu, its top-level entries in order.
  Result<TrayLayout> menu_layout();
  // Chooses an entry as a click in the panel does.
  Status click(int id);

  struct Watcher;

 private:
  Result<std::string> menu_path();

  Status started_ = ok_status();
  pid_t daemon_ = -1;
  std::string address_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace tessary::testing
