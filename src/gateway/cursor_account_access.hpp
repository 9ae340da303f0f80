#pragma once
// The gateway's view of the Cursor account store.
#include <memory>

#include "gateway/cursor_path.hpp"

namespace tessary::accounts {
struct SubscriptionStores;
}

namespace tessary::gateway {

// The Cursor account store behind CursorAccess, for GatewayStartContext::cursor; the
// returned object shares the stores.
std::shared_ptr<CursorAccess> make_cursor_access(std::shared_ptr<accounts::SubscriptionStores> stores);

}  // namespace tessary::gateway
