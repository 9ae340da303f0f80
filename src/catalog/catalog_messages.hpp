#pragma once
// The user-facing texts of the catalog layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

#include <string_view>

namespace tessary::catalog {

// codex_model_catalog
// The folder for the Codex model catalog cannot be created; the reason follows.
inline constexpr const char *kCodexCatalogDirCreateFailedPrefix = "无法创建 Codex 目录：";

// connection_models
// The request for a connection's model list fails.
inline constexpr const char *kModelListRequestFailed = "目录网络请求失败";
// The model list answers a non-success HTTP status; the status follows.
inline constexpr const char *kModelListHttpStatusPrefix = " HTTP ";
// A model list is larger than 8 MB.
inline constexpr const char *kModelListTooLarge = "模型目录超过 8 MB";
// A model list is not valid JSON.
inline constexpr const char *kModelListJsonInvalid = "模型目录 JSON 无效";
// A model list has no list of models where one is expected.
inline constexpr const char *kModelListFormatInvalid = "模型目录格式无效";
// The model cache file is damaged; it is kept.
inline constexpr const char *kModelCacheCorrupt = "模型缓存损坏，原文件已保留";
// The model cache file has the wrong shape.
inline constexpr const char *kModelCacheFormatInvalid = "模型缓存目录格式无效";
// Refreshing the models of a connection that was deleted meanwhile.
inline constexpr const char *kConnectionDeleted = "连接已删除";
// Refreshing a connection's model list fails; the reason follows.
inline constexpr const char *kModelListRefreshFailedPrefix = "模型列表刷新失败：";

// embedded_resource
// A built-in resource would unpack to more than 16 MiB.
inline constexpr const char *kEmbeddedResourceTooLarge = "内置资源超过 16 MiB 上限";
// A built-in resource is not in the expected compressed format.
inline constexpr const char *kEmbeddedResourceFormatInvalid = "内置资源压缩格式无效";
// The unpacking window of a built-in resource cannot be limited.
inline constexpr const char *kEmbeddedResourceWindowLimitFailed = "无法限制内置资源解压窗口";
// A built-in resource fails to unpack or its check fails.
inline constexpr const char *kEmbeddedResourceUnpackFailed = "内置资源解压或校验失败";
// A built-in resource unpacks to another length than recorded.
inline constexpr const char *kEmbeddedResourceLengthMismatch = "内置资源解压长度不一致";
// A built-in resource is not valid UTF-8 text.
inline constexpr const char *kEmbeddedResourceNotUtf8 = "内置资源不是有效 UTF-8";

// metadata_refresh
// Real model metadata is asked for together with simulated services.
inline constexpr const char *kRealMetadataNeedsRealCredentials = "真实元数据只允许独立真实凭据验收，不能混用模拟服务";
// The test address for model metadata is not usable.
inline constexpr const char *kMetadataTestAddressInvalid = "元数据测试地址无效";
// The test address for model metadata is not an isolated loopback service.
inline constexpr const char *kMetadataTestLoopbackOnly = "元数据测试只允许隔离 RPC 的回环服务";
// Model metadata is refreshed while the isolated check has no metadata service.
inline constexpr const char *kMetadataServiceDisabled = "当前隔离验证未启用元数据网络服务";
// A model metadata refresh for an unknown category.
inline constexpr const char *kMetadataCategoryInvalid = "元数据刷新类别无效";
// The folder for the price cache cannot be created; the reason follows.
inline constexpr const char *kPriceCacheDirCreateFailedPrefix = "无法创建价格缓存目录：";

// model_fetch
// Loading models for a connection that was deleted; reload.
inline constexpr const char *kConnectionDeletedReload = "连接已删除，请重新加载";
// Loading models while the selected connection changed; reload.
inline constexpr const char *kConnectionSwitchedReload = "连接已切换，请重新加载模型目录";
// A model catalog arrives after the model cache was repaired; it is not applied.
inline constexpr const char *kLateCatalogAfterCacheRepair = "模型缓存已修复，未应用修复前的迟到目录；请重新加载";
// A model catalog arrives after its connection was deleted; it is not applied.
inline constexpr const char *kLateCatalogConnectionDeleted = "连接已删除，未应用迟到目录";
// A model catalog arrives after its connection changed; it is not applied.
inline constexpr const char *kLateCatalogConnectionChanged = "连接已更改，未应用迟到目录；请重新加载";

// retired_models
// The record of retired models is damaged; it is kept.
inline constexpr const char *kRetiredModelsCorrupt = "模型下线记录损坏，原文件已保留";

// metadata_refresh
// A model metadata refresh is stopped.
inline constexpr const char *kMetadataRefreshStopped = "元数据刷新已停止";

// retired_models
// The record of retired models has the wrong shape.
inline constexpr std::string_view kRetiredModelsFormatInvalid = "模型下线记录格式无效，原文件已保留";

}  // namespace tessary::catalog
