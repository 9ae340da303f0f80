// Pins every catalog text byte for byte: the front end and other programs classify errors
// by these texts, so a change here must be deliberate.
#include "catalog/catalog_messages.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "support/message_pins.hpp"

namespace tessary::catalog {
namespace {

// Each row pairs a constant with its expected literal, and both tests walk this table alone, so a
// new message is covered only once it has a row here. White space and punctuation belong to the
// pinned text: " HTTP " keeps both its spaces, and the prefixes that introduce a detail end in a
// full-width colon.
const tessary::testing::MessagePin kCatalogMessagePins[] = {
    {kCodexCatalogDirCreateFailedPrefix, "无法创建 Codex 目录："},
    {kModelListRequestFailed, "目录网络请求失败"},
    {kModelListHttpStatusPrefix, " HTTP "},
    {kModelListTooLarge, "模型目录超过 8 MB"},
    {kModelListJsonInvalid, "模型目录 JSON 无效"},
    {kModelListFormatInvalid, "模型目录格式无效"},
    {kModelCacheCorrupt, "模型缓存损坏，原文件已保留"},
    {kModelCacheFormatInvalid, "模型缓存目录格式无效"},
    {kConnectionDeleted, "连接已删除"},
    {kModelListRefreshFailedPrefix, "模型列表刷新失败："},
    {kEmbeddedResourceTooLarge, "内置资源超过 16 MiB 上限"},
    {kEmbeddedResourceFormatInvalid, "内置资源压缩格式无效"},
    {kEmbeddedResourceWindowLimitFailed, "无法限制内置资源解压窗口"},
    {kEmbeddedResourceUnpackFailed, "内置资源解压或校验失败"},
    {kEmbeddedResourceLengthMismatch, "内置资源解压长度不一致"},
    {kEmbeddedResourceNotUtf8, "内置资源不是有效 UTF-8"},
    {kRealMetadataNeedsRealCredentials, "真实元数据只允许独立真实凭据验收，不能混用模拟服务"},
    {kMetadataTestAddressInvalid, "元数据测试地址无效"},
    {kMetadataTestLoopbackOnly, "元数据测试只允许隔离 RPC 的回环服务"},
    {kMetadataServiceDisabled, "当前隔离验证未启用元数据网络服务"},
    {kMetadataCategoryInvalid, "元数据刷新类别无效"},
    {kPriceCacheDirCreateFailedPrefix, "无法创建价格缓存目录："},
    {kConnectionDeletedReload, "连接已删除，请重新加载"},
    {kConnectionSwitchedReload, "连接已切换，请重新加载模型目录"},
    {kLateCatalogAfterCacheRepair, "模型缓存已修复，未应用修复前的迟到目录；请重新加载"},
    {kLateCatalogConnectionDeleted, "连接已删除，未应用迟到目录"},
    {kLateCatalogConnectionChanged, "连接已更改，未应用迟到目录；请重新加载"},
    {kRetiredModelsCorrupt, "模型下线记录损坏，原文件已保留"},
    {kMetadataRefreshStopped, "元数据刷新已停止"},
    {kRetiredModelsFormatInvalid, "模型下线记录格式无效，原文件已保留"},
};

TEST(CatalogMessages, EveryTextIsUnchanged) { tessary::testing::expect_texts_unchanged(kCatalogMessagePins); }

// Several rows share their opening words, such as the deleted-connection text with and without the
// request to reload. They are still different texts; giving one text a second constant would make
// it impossible to tell from the text which case was meant.
TEST(CatalogMessages, NoTextHasTwoNames) { tessary::testing::expect_one_name_per_text(kCatalogMessagePins); }

}  // namespace
}  // namespace tessary::catalog
