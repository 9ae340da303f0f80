// Pins every platform text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "platform/platform_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::platform {
namespace {

const tessary::testing::MessagePin kPlatformMessagePins[] = {
    {kNoProgramToStart, "没有要启动的程序"},
    {kChildArgumentsEmpty, "子进程参数为空"},
    {kWriteShort, "failed to write whole buffer"},
    {kOwnExecutableNotFound, "找不到本应用的可执行文件"},
    {kPeerUserUnknown, "无法确认连接对方的用户"},
    {kFileManagerDidNotSelect, "文件管理器未能选中项目"},
    {kCannotOpenWithSystem, "无法用系统程序打开"},
    {kCannotOpenLogFolder, "无法打开日志所在文件夹"},
    {kSecretServiceTimeout, "Secret Service did not answer in time"},
    {kSecretServicePrefix, "Secret Service: "},
    {kSecretServiceLocked, "Secret Service: the keyring holding the item is locked"},
    {kSecretServiceNotStored, "Secret Service did not store the item"},
    {kIsolatedStoreDirMissing, "隔离配置目录不存在"},
    {kWebviewStoreCleanupUnknown, "无法确认浏览器存储清理结果"},
    {kWebviewStoreInUse, "浏览器存储仍在使用，应用数据与备份保留"},
    {kLoginItemForeign, "启动项文件不是本应用写入的，未改动"},
};

TEST(PlatformMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kPlatformMessagePins); }

TEST(PlatformMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kPlatformMessagePins); }

}  // namespace
}  // namespace tessary::platform
