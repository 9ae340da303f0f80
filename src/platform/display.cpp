#include "platform/display.hpp"

#include <cstdlib>
#include <initializer_list>

namespace tessary::platform {

bool display_named() {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace tessary::platform
