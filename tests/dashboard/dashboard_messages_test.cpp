// Pins every dashboard text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "dashboard/dashboard_messages.hpp"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

namespace tessary::dashboard {
namespace {

struct DashboardMessagePin {
  std::string_view constant;
  std::string_view text;
};

const DashboardMessagePin kDashboardMessagePins[] = {
    {kTraceDirNotUtf8, "Trace 目录路径不是有效的 UTF-8"},
    {kThemeInjectionPointMissing, "内置仪表盘缺少唯一主题注入点"},
    {kPathNotServed, "not found"},
    {kMethodNotAllowed, "method not allowed"},
    {kUsageCleanupOptionInvalid, "无效的用量清理选项"},
    {kIndexPathOutsideRoot, "索引路径越界，已拒绝读取"},
    {kSessionLogChanged, "会话日志已变化，请重新加载"},
};

TEST(DashboardMessages, EveryTextIsUnchanged) {
  for (const DashboardMessagePin &pin : kDashboardMessagePins) EXPECT_EQ(pin.constant, pin.text);
}

TEST(DashboardMessages, NoTextHasTwoNames) {
  std::set<std::string_view> seen;
  for (const DashboardMessagePin &pin : kDashboardMessagePins)
    EXPECT_TRUE(seen.insert(pin.constant).second) << pin.constant;
}

}  // namespace
}  // namespace tessary::dashboard
