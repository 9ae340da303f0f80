// Pins every net text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "net/net_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::net {
namespace {

const tessary::testing::MessagePin kNetMessagePins[] = {
    {kRequestSetupFailed, "HTTP request could not be set up"},
    {kRequestSetupFailedPrefix, "HTTP request could not be set up: "},
    {kClientCreateFailed, "HTTP client could not be created"},
    {kRequestStartFailed, "HTTP request could not be started"},
    {kConnectTimeout, "connection could not be opened in time"},
    {kConnectFailed, "connection could not be opened"},
    {kTlsHandshakeTimeout, "TLS handshake timed out"},
    {kUrlUnparsable, "URL could not be parsed"},
    {kUrlUnparsablePrefix, "URL could not be parsed: "},
    {kUnsupportedSchemePrefix, "Protocol \""},
    {kHttp2SessionFailed, "HTTP/2 session could not be created"},
    {kHttp2SubmitFailedPrefix, "HTTP/2 request could not be sent: "},
    {kHeaderRejectedPrefix, "HTTP header "},
    {kBodyClosed, "request body is closed"},
};

TEST(NetMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kNetMessagePins); }

TEST(NetMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kNetMessagePins); }

}  // namespace
}  // namespace tessary::net
