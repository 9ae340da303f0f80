// Pins every dashboard text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "dashboard/dashboard_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::dashboard {
namespace {

const tessary::testing::MessagePin kDashboardMessagePins[] = {
    {kTraceDirNotUtf8, "Trace 目录路径不是有效的 UTF-8"},
    {kThemeInjectionPointMissing, "内置仪表盘缺少唯一主题注入点"},
    {kPathNotServed, "not found"},
    {kMethodNotAllowed, "method not allowed"},
    {kUsageCleanupOptionInvalid, "无效的用量清理选项"},
    {kIndexPathOutsideRoot, "索引路径越界，已拒绝读取"},
    {kSessionLogChanged, "会话日志已变化，请重新加载"},
};

TEST(DashboardMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kDashboardMessagePins); }

TEST(DashboardMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kDashboardMessagePins); }

}  // namespace
}  // namespace tessary::dashboard
