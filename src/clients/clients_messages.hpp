#pragma once
// The user-facing texts of the clients layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

namespace tessary::clients {

// claude_desktop_files
// The Claude Desktop settings file is not valid JSON; it is kept.
inline constexpr const char *kClaudeDesktopConfigCorrupt = "Claude Desktop 配置损坏，已保留原文件";
// The Claude Desktop settings file is not a JSON object.
inline constexpr const char *kClaudeDesktopConfigNotObject = "Claude Desktop 配置不是对象";

// claude_provider
// The Claude direct-use ledger cannot be deleted; the reason follows.
inline constexpr const char *kClaudeDirectLedgerNotDeletedPrefix = "无法删除 Claude 直连账本：";
// The Claude direct-use ledger is damaged; it is kept.
inline constexpr const char *kClaudeDirectLedgerCorrupt = "Claude 直连账本损坏，原文件已保留";
// Claude's settings were changed by another program before takeover.
inline constexpr const char *kClaudeConfigChangedOutside = "外部 Claude 配置变化已保留，请确认接管后重试";

// claude_settings
// The ledger of Claude's settings path is damaged.
inline constexpr const char *kClaudePathLedgerCorrupt = "Claude 路径账本损坏，配置已保留";
// Claude's settings were changed by another program; the detail follows.
inline constexpr const char *kClaudeConfigChangedOutsidePrefix = "外部 Claude 配置变化已保留：";

// client_adapters
// A client's settings paths are incomplete.
inline constexpr const char *kClientConfigPathIncomplete = "客户端配置路径不完整";
// A client name or identifier that is not one of the known clients.
inline constexpr const char *kInvalidClient = "无效客户端";

// client_repair
// The backup before repairing a client's settings cannot be made.
inline constexpr const char *kRepairBackupFailed = "无法准备修复备份，原配置未修改";

// codex_history_ledger
// The ledger of conversation history restores is damaged.
inline constexpr const char *kHistoryLedgerCorrupt = "历史恢复账本损坏";

// codex_session_files
// A Codex conversation file changed while being rewritten.
inline constexpr const char *kConversationFileChanged = "conversation file changed";
// A Codex conversation file grew while being copied.
inline constexpr const char *kConversationFileGrew = "conversation file grew while it was copied";

// configuration_import
// An imported settings file of a format not recognised.
inline constexpr const char *kImportFormatUnrecognised = "无法识别配置格式，原文件已保留";
// An isolated check tries to read login files outside its folder.
inline constexpr const char *kIsolatedAuthFilesOnly = "隔离验收只能读取隔离目录中的认证文件";
// An isolated check tries to read account files of other programs.
inline constexpr const char *kIsolatedNoOutsideAccountFiles = "隔离验收不能读取外部账号文件";
// An isolated check tries to read import sources outside its folder.
inline constexpr const char *kIsolatedSourceFilesOnly = "隔离验收只能读取隔离目录中的来源文件";

// gateway_wiring
// A planned file deletion fails; the path and reason follow.
inline constexpr const char *kCannotDeletePrefix = "无法删除 ";

// import_sources
// The CC Switch database cannot be read.
inline constexpr const char *kCcSwitchDatabaseUnreadable = "无法读取 CC Switch 数据库";
// The CC Switch database is larger than 128 MB.
inline constexpr const char *kCcSwitchDatabaseTooLarge = "CC Switch 数据库超过 128 MB 上限";
// The CC Switch database cannot be opened read-only.
inline constexpr const char *kCcSwitchDatabaseOpenFailed = "无法只读打开 CC Switch 数据库";
// The CC Switch database has an unfinished transaction.
inline constexpr const char *kCcSwitchDatabaseUnfinishedTransaction =
    "CC Switch 数据库有未完成的事务，请先打开 CC Switch 完成恢复后重新检测；原库未修改";
// The CC Switch database is held by another program.
inline constexpr const char *kCcSwitchDatabaseBusy = "CC Switch 数据库暂不可读，请关闭占用后重新检测；原库未修改";
// The CC Switch database has a layout not supported.
inline constexpr const char *kCcSwitchDatabaseUnsupported = "CC Switch 数据库格式不受支持";
// The CC Switch list of services cannot be read.
inline constexpr const char *kCcSwitchProvidersUnreadable = "无法读取 CC Switch 服务列表";
// A CC Switch service's settings have a format not supported.
inline constexpr const char *kCcSwitchConfigUnsupported = "CC Switch 配置格式不受支持";
// An imported subscription account of a kind not supported.
inline constexpr const char *kSubscriptionKindUnsupported = "暂不支持此类订阅账号";
// The Codex settings file cannot be read.
inline constexpr const char *kCodexConfigUnreadable = "无法读取 Codex 配置";
// The Codex settings file is not valid TOML; it is kept.
inline constexpr const char *kCodexTomlUnparsable = "Codex TOML 无法解析，原文件已保留";
// Codex's login file is not JSON; it is kept.
inline constexpr const char *kCodexAuthUnreadable = "Codex 登录文件无法解析，原文件已保留";
// A client's providers section has a format not supported.
inline constexpr const char *kClientProvidersUnsupported = "客户端 providers 格式不受支持";
// Claude's settings have a format not supported; the file is kept.
inline constexpr const char *kClaudeConfigUnsupported = "Claude 配置格式不受支持，原文件已保留";
// Droid's customModels has a format not supported.
inline constexpr const char *kDroidCustomModelsUnsupported = "Droid customModels 格式不受支持";
// A client's settings have no models list.
inline constexpr const char *kClientModelsListMissing = "没有找到客户端 models 列表";
// Qwen's modelProviders has a format not supported.
inline constexpr const char *kQwenModelProvidersUnsupported = "Qwen modelProviders 格式不受支持";
// An entry of Qwen's modelProviders has a format not supported.
inline constexpr const char *kQwenModelProviderEntryUnsupported = "Qwen modelProviders 条目格式不受支持";
// The Vudozi settings have no providers list.
inline constexpr const char *kVudoziProvidersMissing = "没有找到 Vudozi providers 列表";
// A service in an import has more than 100 keys.
inline constexpr const char *kTooManyKeysPerProvider = "单个服务商的 Key 超过 100 个上限";
// The Vudozi settings have no account list.
inline constexpr const char *kVudoziAccountsMissing = "没有找到 Vudozi 账号列表";
// Settings of an older version of this program have a format not supported.
inline constexpr const char *kOlderSettingsUnsupported = "旧版 Tessary 配置格式不受支持，原文件已保留";
// Settings of an older version of this program hold no model services.
inline constexpr const char *kOlderSettingsNoServices = "没有找到 Tessary 模型服务配置";
// Importing from a client whose settings format is not supported.
inline constexpr const char *kClientConfigImportUnsupported = "此客户端配置格式暂不支持导入";

// legacy_client_recovery
// A path in an older version's recovery ledger is not valid.
inline constexpr const char *kLegacyPathInvalid = "旧版路径无效";
// An older version's field recovery ledger is damaged.
inline constexpr const char *kLegacyFieldLedgerCorrupt = "旧版字段恢复账本损坏";
// An older version's recovery ledger names too many fields.
inline constexpr const char *kLegacyTooManyFields = "旧版恢复字段过多";
// A client's settings changed from outside during recovery.
inline constexpr const char *kLegacyRecoveryConfigChanged = "旧版恢复时配置被外部修改，已保留";
// An older version's recovery ledger is too large.
inline constexpr const char *kLegacyRecoveryLedgerTooLarge = "旧版恢复账本过大，已保留";
// An older version's recovery ledger belongs to another client.
inline constexpr const char *kLegacyRecoveryLedgerIdentityMismatch = "旧版恢复账本身份不匹配，已保留";
// An older version's recovery ledger names an address that is not the local gateway.
inline constexpr const char *kLegacyRecoveryLedgerNotLocal = "旧版恢复账本不是本地代理地址，已保留";
// An older version's recovery ledger was changed from outside.
inline constexpr const char *kLegacyRecoveryLedgerChanged = "旧版恢复账本被外部修改，已保留";

// legacy_codex_ledgers
// A settings value of a kind that cannot be written back.
inline constexpr const char *kConfigValueInvalid = "配置数值无效";
// An older version's Codex ledger is damaged.
inline constexpr const char *kOldCodexLedgerCorrupt = "旧 Codex 账本损坏，原内容已保留";
// An older version's Codex ledger names a path that is not valid.
inline constexpr const char *kOldCodexPathInvalid = "旧 Codex 路径无效";
// An older version's Codex ledger is too large.
inline constexpr const char *kOldCodexLedgerTooLarge = "旧 Codex 账本过大，已保留";
// An older version's Codex ledger has another version or path.
inline constexpr const char *kOldCodexLedgerMismatch = "旧 Codex 账本版本或路径不匹配，未写入外部文件";
// An older version's Codex ledger was changed from outside.
inline constexpr const char *kOldCodexLedgerChanged = "旧 Codex 账本被外部修改，已保留";
// An older version's Codex gateway is still running.
inline constexpr const char *kOldCodexGatewayRunning =
    "旧版 Codex Gateway 仍在运行，请先停止旧版 Trace；现有请求未中断";

// legacy_codex_records
// An older version's suspended Codex field is not valid.
inline constexpr const char *kOldCodexSuspendedFieldInvalid = "旧 Codex 暂停字段无效，账本已保留";
// An older version's suspended Codex ledger has invalid direct-use data.
inline constexpr const char *kOldCodexSuspendedDirectInvalid = "旧 Codex 暂停账本的直连信息无效，未恢复死亡地址";
// The local address in a suspended Codex field was changed from outside.
inline constexpr const char *kOldCodexSuspendedAddressChanged = "旧 Codex 暂停字段的本地地址被外部修改，原内容已保留";
// An older version's record of the image switch is not valid.
inline constexpr const char *kOldImageSwitchRecordInvalid = "旧图片开关恢复记录无效，已保留";

// legacy_codex_recovery
// An older version's Codex field ledger is not valid.
inline constexpr const char *kOldCodexFieldLedgerInvalid = "旧 Codex 字段账本无效，原文件已保留";
// An older version's Codex ledger names too many direct services.
inline constexpr const char *kOldCodexTooManyDirectServices = "旧 Codex 直连服务过多，账本已保留";
// The ChatGPT settings were deleted from outside; the recovery record is kept.
inline constexpr const char *kChatgptConfigDeletedOutside = "ChatGPT 配置已被外部删除，保留恢复记录";
// Older settings hold a local root route that no ledger owns.
inline constexpr const char *kUnownedLocalRootRoute = "旧配置存在未归属的本地根路由，未猜测或改写配置";
// An older version's Codex root route was changed from outside.
inline constexpr const char *kOldCodexRootRouteChanged = "旧 Codex 根路由已被外部修改，未覆盖";
// An older version's Codex provider identifier is not valid.
inline constexpr const char *kOldCodexProviderIdInvalid = "旧 Codex provider ID 无效";
// Older settings hold a local service route that no ledger owns.
inline constexpr const char *kUnownedLocalServiceRoute = "旧配置存在未归属的本地服务路由，未猜测或改写配置";
// The Codex direct-use ledger is damaged.
inline constexpr const char *kCodexDirectLedgerCorrupt = "Codex 直连账本损坏，已保留";
// The newer Codex direct-use ledger is damaged.
inline constexpr const char *kNewCodexDirectLedgerCorrupt = "新 Codex 直连账本损坏，未覆盖";
// Both the older and the newer Codex direct-use ledgers exist.
inline constexpr const char *kOldAndNewCodexLedgers = "新旧 Codex 直连账本同时存在，原配置与记录已保留";

// legacy_desktop_recovery
// The Desktop recovery ledger is damaged.
inline constexpr const char *kDesktopRecoveryLedgerCorrupt = "Desktop 恢复账本损坏，原记录已保留";
// The older and newer Desktop recovery records disagree.
inline constexpr const char *kDesktopRecoveryRecordsDisagree =
    "新旧 Desktop 恢复记录不一致，原记录已保留，请检查 Claude Desktop 配置";
// The Desktop recovery ledger changed meanwhile.
inline constexpr const char *kDesktopRecoveryLedgerChanged = "Desktop 恢复账本发生变化，原记录已保留";
// An older Desktop profile identifier is not valid.
inline constexpr const char *kOldDesktopProfileIdInvalid = "旧 Desktop profile 身份无效";
// An older Desktop settings file is not valid JSON.
inline constexpr const char *kOldDesktopJsonCorrupt = "旧 Desktop JSON 损坏，原文件已保留";
// An older Desktop mode was changed from outside.
inline constexpr const char *kOldDesktopModeChanged = "旧 Desktop 模式被外部修改，原配置已保留";
// An older Desktop metadata file is damaged.
inline constexpr const char *kOldDesktopMetadataCorrupt = "旧 Desktop 元数据损坏，已保留";
// An older Desktop metadata file has the wrong shape.
inline constexpr const char *kOldDesktopMetadataInvalid = "旧 Desktop 元数据格式无效";
// An older version's Desktop proxy is still running.
inline constexpr const char *kOldDesktopProxyRunning = "旧 Desktop 代理仍在运行；请先停止旧版 Trace，原请求未中断";
// An older Desktop profile or selection was changed from outside.
inline constexpr const char *kOldDesktopProfileChanged = "旧 Desktop profile 或选择已被外部修改，原内容已保留";
// An older Desktop profile list is not valid.
inline constexpr const char *kOldDesktopProfileListInvalid = "旧 Desktop profile 列表无效";
// An older Desktop profile name was changed from outside.
inline constexpr const char *kOldDesktopProfileNameChanged = "旧 Desktop profile 名称已被外部修改";
// A Claude Desktop profile was changed from outside or has no known owner.
inline constexpr const char *kDesktopUuidProfileChanged =
    "Claude Desktop UUID profile 已被外部修改或归属不明，旧别名和原文件已保留";
// An older Desktop direct-use fallback is not valid.
inline constexpr const char *kOldDesktopFallbackInvalid = "旧 Desktop 直连 fallback 无效，已保留";
// An older Desktop direct-use address is not valid.
inline constexpr const char *kOldDesktopDirectUrlInvalid = "旧 Desktop 直连 URL 无效";
// An older Desktop fallback is still a local route or an invalid address.
inline constexpr const char *kOldDesktopFallbackUnusable = "旧 Desktop fallback 仍为本地路由或无效 URL，未使用";
// An older Desktop mode is not valid.
inline constexpr const char *kOldDesktopModeInvalid = "旧 Desktop 模式无效，已保留";
// Both older and newer Desktop recovery records exist.
inline constexpr const char *kOldAndNewDesktopRecords = "新旧 Desktop 恢复记录同时存在，已保留并阻止覆盖";
// An older Desktop recovery record is damaged.
inline constexpr const char *kOldDesktopRecoveryCorrupt = "旧 Desktop 恢复记录损坏，已保留";
// An older Desktop recovery record has an unknown version.
inline constexpr const char *kOldDesktopRecoveryVersionInvalid = "旧 Desktop 恢复版本无效，已保留";

// legacy_field_edits
// An older recovery ledger holds a previous value of an invalid type.
inline constexpr const char *kLegacyPreviousValueInvalid = "旧版恢复原值类型无效，账本已保留";
// An older recovery ledger names an invalid field position.
inline constexpr const char *kLegacyFieldPathInvalid = "旧版恢复字段位置无效，账本已保留";
// Claude's settings cannot be parsed during older-version recovery.
inline constexpr const char *kLegacyClaudeConfigUnparsable = "旧版 Claude 配置无法解析，原文件已保留";
// Claude's env section changed shape during older-version recovery.
inline constexpr const char *kLegacyClaudeEnvChanged = "旧版 Claude env 格式变化，原文件已保留";
// An older Claude recovery ledger names an unknown field.
inline constexpr const char *kLegacyClaudeUnknownField = "旧版 Claude 恢复包含未知字段，账本已保留";

// native_auth_binding
// The native authentication binding is missing; reselect the subscription.
inline constexpr const char *kNativeAuthReselectSubscription = "请重新选择订阅连接以启用原生认证";
// The native authentication binding is not valid.
inline constexpr const char *kNativeAuthBindingInvalid = "原生认证绑定无效";

// provider_probe
// A tested service's address refuses the connection: nothing listens there.
inline constexpr const char *kProbeNothingAnswers = "这个地址上没有服务在应答，请检查地址和端口，或先启动服务";
// The request for the official model directory fails.
inline constexpr const char *kOfficialDirectoryRequestFailed = "官方模型目录请求失败，请检查网络后重试";
// The official model directory answers an HTTP error; the status and a parenthesis follow.
inline constexpr const char *kOfficialDirectoryHttpPrefix = "官方模型目录读取失败（HTTP ";
// The official model directory has an unknown format.
inline constexpr const char *kOfficialDirectoryUnrecognised = "官方模型目录格式无法识别";
// The authorization returns no plan model directory.
inline constexpr const char *kPlanDirectoryMissing =
    "当前授权未返回套餐模型目录，请重新选择订阅账号后重试；已选模型保留";
// The official API model directory has an unknown format.
inline constexpr const char *kOfficialApiDirectoryUnrecognised = "官方 API 模型目录格式无法识别";

// takeover_checks
// A client's settings folder has disappeared.
inline constexpr const char *kClientConfigDirGone = "客户端配置目录已消失。请先恢复目录，服务选择和恢复记录已保留";
// A client's settings folder is not a valid absolute path.
inline constexpr const char *kClientConfigDirNotAbsolute = "客户端配置目录必须是有效绝对路径";
// A client's settings folder has no valid parent.
inline constexpr const char *kClientConfigDirNoParent = "客户端配置目录没有有效父目录";
// A client's settings folder's parent does not exist.
inline constexpr const char *kClientConfigParentMissing = "客户端配置的父目录不存在。请先恢复或建立父目录";
// A client's settings folder passes through a link or a file.
inline constexpr const char *kClientConfigDirThroughLink = "客户端配置目录不能经过链接或文件，原位置已保留";
// A client's settings folder is redirected.
inline constexpr const char *kClientConfigDirRedirected = "客户端配置目录经过重定向，原位置已保留";
// A client's settings folder changes while being set up.
inline constexpr const char *kClientConfigDirChanged = "客户端配置目录在初始化期间发生变化，现有现场已保留";

// toml_syntax
// A TOML text that is not UTF-8.
inline constexpr const char *kTextNotUtf8 = "text is not UTF-8";

// claude_desktop_files
// A Claude Desktop file changed from outside.
inline constexpr const char *kClaudeDesktopChangedOutside = "Claude Desktop 文件被外部修改，原内容已保留";
// A Claude Desktop path is not valid.
inline constexpr const char *kClaudeDesktopPathInvalid = "Claude Desktop 路径无效";
// A Claude Desktop path passes through a symbolic link.
inline constexpr const char *kClaudeDesktopPathHasLink = "Claude Desktop 路径包含符号链接，未写入";
// The Claude Desktop settings folder changed.
inline constexpr const char *kClaudeDesktopDirMoved = "Claude Desktop 配置目录发生变化，未写入";
// Claude Desktop content changed just before a write.
inline constexpr const char *kClaudeDesktopChangedBeforeWrite = "Claude Desktop 写入前内容发生变化，已保留";
// A Claude Desktop profile was changed from outside.
inline constexpr const char *kProfileChanged = "外部 Claude Desktop profile 变化已保留";

// claude_desktop_ledger
// The Claude Desktop ledger is damaged.
inline constexpr const char *kClaudeDesktopLedgerBroken = "Claude Desktop 账本损坏，已保留";

// claude_desktop_restore
// The Claude Desktop mode was changed from outside.
inline constexpr const char *kClaudeDesktopModeChanged = "外部 Claude Desktop 模式变化已保留";
// Claude Desktop has another profile selected.
inline constexpr const char *kClaudeDesktopOtherProfileChosen = "Claude Desktop 已选择其他 profile，选择已保留";
// A Claude Desktop profile was renamed from outside.
inline constexpr const char *kClaudeDesktopProfileRenamed = "外部 Claude Desktop profile 名称变化已保留";

// claude_desktop_sync
// Claude Desktop's official mode was changed from outside.
inline constexpr const char *kClaudeDesktopOfficialModeChanged = "Claude Desktop 官方模式已被外部修改，原配置已保留";
// No model can be offered to Claude Desktop.
inline constexpr const char *kClaudeDesktopNoModels = "没有可提供给 Claude Desktop 的模型，请先选择模型";
// Claude Desktop's settings were changed from outside.
inline constexpr const char *kClaudeDesktopConfigChanged = "外部 Claude Desktop 配置变化已保留";

// claude_desktop_transaction
// An earlier Claude Desktop operation still awaits recovery.
inline constexpr const char *kClaudeDesktopJournalPending = "Claude Desktop 先前操作尚待恢复，未覆盖恢复记录";
// A Claude Desktop transaction names an invalid path.
inline constexpr const char *kClaudeDesktopChangePathInvalid = "Claude Desktop 事务路径无效";
// Claude Desktop's settings changed before a write began.
inline constexpr const char *kClaudeDesktopChangedBeforeStart = "Claude Desktop 配置已被外部修改，未开始写入";
// The Claude Desktop journal changed from outside during a commit.
inline constexpr const char *kClaudeDesktopJournalChangedInCommit = "Claude Desktop 提交期间恢复账本被外部修改，已保留";
// The Claude Desktop transaction is damaged.
inline constexpr const char *kClaudeDesktopJournalDamaged = "Claude Desktop 事务损坏，恢复记录已保留";
// The Claude Desktop recovery transaction is not valid.
inline constexpr const char *kClaudeDesktopJournalInvalid = "Claude Desktop 恢复事务无效";
// The Claude Desktop recovery record has an unknown version.
inline constexpr const char *kClaudeDesktopJournalVersion = "Claude Desktop 恢复版本无效";
// The Claude Desktop recovery path does not match.
inline constexpr const char *kClaudeDesktopRecoveryPath = "Claude Desktop 恢复路径不匹配，未写入";
// The Claude Desktop recovery content is not valid.
inline constexpr const char *kClaudeDesktopRecoveryContent = "Claude Desktop 恢复内容无效";
// Claude Desktop changed from outside after the transaction was recorded.
inline constexpr const char *kClaudeDesktopChangedSinceJournal =
    "Claude Desktop 外部修改已保留；事务与加密备份仍保留，可恢复后重试";
// The Claude Desktop journal changed from outside during recovery.
inline constexpr const char *kClaudeDesktopJournalChangedInRecovery = "Claude Desktop 恢复账本被外部修改，已保留";

// claude_settings
// Claude's env section is not an object.
inline constexpr const char *kClaudeEnvNotObject = "Claude env 必须为对象";

// client_adapters
// A route names a model service that does not exist.
inline constexpr const char *kRouteConnectionMissing = "模型服务不存在";
// A client's TOML settings cannot be read.
inline constexpr const char *kTomlUnreadable = "TOML 配置无法识别，原文件已保留";
// A client's TOML settings field has the wrong type.
inline constexpr const char *kTomlFieldTypeMismatch = "TOML 配置字段类型不匹配，原文件已保留";
// A client's TOML settings field is empty.
inline constexpr const char *kTomlFieldEmpty = "TOML 配置字段为空";
// The installed Cline is too old for this kind of setup.
inline constexpr const char *kClineTooOld = "当前 Cline 版本不支持此配置方式，请更新后重试";
// The installed VS Code is too old for model setup.
inline constexpr const char *kVscodeTooOld = "当前 VS Code 版本不支持模型配置，请更新后重试";

// client_config_paths
// The installed DeepSeek Harness needs an update.
inline constexpr const char *kHarnessNeedsUpdate = "请更新 DeepSeek Harness 后重试；原配置已保留";

// client_config_rules
// A client's settings path passes through a symbolic link.
inline constexpr const char *kConfigPathSymlinked = "客户端配置路径包含符号链接，原文件已保留";
// A model name that is not valid.
inline constexpr const char *kInvalidModelName = "请设置有效模型";

// client_installation_choice
// A client whose models this program cannot set up.
inline constexpr const char *kModelSetupUnsupported = "暂不支持此客户端的模型配置";
// A client installation is chosen without a folder.
inline constexpr const char *kChooseInstallDirectory = "请选择客户端的安装目录";
// An isolated check chooses an installation outside its test folder.
inline constexpr const char *kInstallOutsideIsolation = "隔离验证只允许选择本次测试目录中的安装位置";
// The chosen folder holds no such client.
inline constexpr const char *kInstallNotFound = "所选位置未找到对应客户端，请选择其安装目录";
// The chosen client's version cannot have its models set up.
inline constexpr const char *kInstallTooOld = "所选客户端版本不支持模型配置，请更新后重试";

// client_repair
// Claude's settings file is damaged.
inline constexpr const char *kClaudeSettingsDamaged = "Claude 配置损坏，原文件已保留";

// client_restore
// A client's restore evidence is damaged.
inline constexpr const char *kEvidenceDamaged = "恢复账本损坏";
// A field of a client's restore evidence is damaged.
inline constexpr const char *kEvidenceFieldDamaged = "恢复字段损坏";
// A client's restore path does not match its evidence.
inline constexpr const char *kRestorePathMismatch = "客户端恢复路径不匹配，保留证据";
// A client's settings file was deleted; the evidence is kept.
inline constexpr const char *kRestoreFileDeleted = "客户端配置被删除，保留恢复证据";
// A client's configuration file cannot be read; followed by its path and the cause.
inline constexpr const char *kClientFileUnreadablePrefix = "无法读取客户端配置，原文件已保留：";
// A client's file cannot be read or parsed; followed by its path and the cause.
inline constexpr const char *kRestoreFileDamagedPrefix =
    "客户端配置无法读取或解析，未恢复直连，原文件与恢复证据已保留：";
// A client's TOML restore evidence is damaged.
inline constexpr const char *kTomlEvidenceDamaged = "TOML 恢复证据损坏";
// A field of a client's TOML restore evidence is damaged.
inline constexpr const char *kTomlEvidenceFieldDamaged = "TOML 恢复字段损坏";
// A client's TOML settings changed from outside.
inline constexpr const char *kTomlChangedOutside = "客户端 TOML 配置被外部修改，原文件与恢复证据已保留";
// Copilot's direct-use restore path does not match.
inline constexpr const char *kCopilotRestorePathMismatch = "Copilot 直连恢复路径不匹配，保留证据";
// Copilot's settings were deleted; the direct-use evidence is kept.
inline constexpr const char *kCopilotFileDeleted = "Copilot 配置被删除，保留直连恢复证据";

// client_routes
// A file changed while the takeover was written: the files already written went back
// (first), or could not, and the evidence of what was written stays for a later restore.
inline constexpr const char *kTakeoverInterruptedRestored = "客户端配置在接管期间变化，原文件已保留";
// As above, when the written files could not all go back: the evidence stays for a later restore.
inline constexpr const char *kTakeoverInterrupted = "客户端配置在接管期间变化，原文件与恢复证据已保留";
// Put after a refusal's own message, in front of the restore's, when the rollback of a
// refused takeover could not finish (the interrupted takeover says so itself).
inline constexpr const char *kRollbackUnfinished = "已写入的配置未能恢复，恢复证据已保留：";
// A client's settings changed from outside and cannot be read any more.
inline constexpr const char *kSettingsChangedUnreadable = "配置文件已在外部变更，请重新打开应用；原文件已保留";
// A client's settings changed from outside; they are not overwritten.
inline constexpr const char *kSettingsChangedOutside = "配置文件已在外部修改，请重新打开应用；未覆盖原文件";

// codex_direct_ledger
// The Codex direct-use ledger is damaged.
inline constexpr const char *kCodexDirectLedgerDamaged = "Codex 直连账本损坏，原文件已保留";

// codex_provider
// Codex's settings changed from outside before takeover.
inline constexpr const char *kCodexChangedOutside = "外部 Codex 配置变化已保留，请明确接管后重试";
// A foreign model catalog is kept; tracing needs an explicit takeover first.
inline constexpr const char *kForeignCatalogBeforeTrace = "外部模型目录已保留，请先明确接管后再开启 Trace";

// codex_toml
// Codex's TOML settings cannot be parsed.
inline constexpr const char *kCodexTomlUnreadable = "Codex TOML 无法解析，原文件已保留；请在设置中修复配置";
// A managed Codex field changed from outside while the gateway runs.
inline constexpr const char *kCodexFieldChangedOutside = "外部配置变化已保留，Gateway 继续运行；请恢复受管字段后重试";

// configuration_import
// An import source that is not valid.
inline constexpr const char *kImportSourceInvalid = "无效导入来源";
// The import source of what an older Tessary left, as the import list names it.
inline constexpr const char *kOlderTessarySource = "旧版 Tessary";
// The import source of a client's own configuration file of no known client.
inline constexpr const char *kClientConfigurationSource = "客户端配置";

// copilot_direct
// Copilot's settings changed; takeover needs confirming again.
inline constexpr const char *kCopilotConfigChanged = "Copilot 配置已变化，原文件已保留，请重新确认接管";

// dotenv_lines
// A client's env file names a variable twice.
inline constexpr const char *kEnvLineDuplicate = "客户端环境变量重复，原文件已保留";
// A client's env value holds a line break.
inline constexpr const char *kEnvValueBreaksLine = "客户端环境变量值包含换行，原文件已保留";

// gateway_wiring
// The gateway restore record is damaged.
inline constexpr const char *kGatewayLedgerDamaged = "Gateway 恢复记录损坏，原文件已保留";

// harness_config
// A YAML settings file cannot be read.
inline constexpr const char *kYamlUnreadable = "YAML 配置无法识别，原文件已保留";
// Harness settings are not a patch list.
inline constexpr const char *kHarnessNotPatchList = "Harness 配置必须是 patch 列表，原文件已保留";
// Harness model settings have an unknown shape.
inline constexpr const char *kHarnessPatchShape = "Harness 模型配置格式无法识别，原文件已保留";
// Harness settings already hold a managed block.
inline constexpr const char *kHarnessAlreadyManaged = "Harness 已有接管片段，请先恢复配置";
// Harness credentials have an unknown shape.
inline constexpr const char *kHarnessCredentialsShape = "Harness 凭据格式无法识别，原文件已保留";
// Harness credentials have an unknown version.
inline constexpr const char *kHarnessCredentialsVersion = "Harness 凭据版本无法识别，原文件已保留";
// Harness refs cannot be edited safely.
inline constexpr const char *kHarnessRefsShape = "Harness refs 格式无法安全编辑，原文件已保留";
// A Harness credential field cannot be edited safely.
inline constexpr const char *kHarnessCredentialsUneditable = "Harness 凭据字段无法安全编辑，原文件已保留";
// Harness credentials cannot be written.
inline constexpr const char *kHarnessCredentialsNotWritten = "Harness 凭据未能写入，原文件已保留";
// Harness restore settings are not a list of entries.
inline constexpr const char *kHarnessRestoreNotList = "Harness 恢复配置不是条目列表";
// The managed Harness entry was deleted.
inline constexpr const char *kHarnessBlockRemoved = "Harness 接管条目被删除，恢复证据已保留";
// The managed Harness settings changed from outside.
inline constexpr const char *kHarnessBlockChanged = "Harness 接管配置被外部修改，原文件与恢复证据已保留";
// The Harness restore evidence is damaged.
inline constexpr const char *kHarnessEvidenceDamaged = "Harness 恢复证据损坏";
// The Harness credentials changed from outside.
inline constexpr const char *kHarnessKeyChanged = "Harness 凭据被外部修改，原文件与恢复证据已保留";
// A Harness credential restore field is not recognised.
inline constexpr const char *kHarnessBeforeKeyUnknown = "Harness 凭据恢复字段无法识别";

// import_entries
// An import holds more than 1000 entries.
inline constexpr const char *kImportEntryLimitReached = "配置条目超过 1000 个上限";

// import_sources
// The CC Switch database cannot be read now.
inline constexpr const char *kCcSwitchUnreadable = "CC Switch 数据库暂不可读";

// json_client_wiring
// Qoder needs its key set up by hand in its own wizard.
inline constexpr const char *kQoderManualSetup = "Qoder 请在 /model 的 Custom 向导中配置 API Key；自动写入尚未验证";
// Pi's enabledModels is not an array.
inline constexpr const char *kPiEnabledModelsNotArray = "Pi enabledModels 必须是数组";
// Droid's customModels is not an array.
inline constexpr const char *kDroidCustomModelsNotArray = "Droid customModels 必须是数组";
// A client's models is not an array.
inline constexpr const char *kModelsNotArray = "models 必须是数组";
// A client's availableModels is not an array.
inline constexpr const char *kAvailableModelsNotArray = "availableModels 必须是数组";

// jsonc_editor
// A client's JSON has a comment that never ends.
inline constexpr const char *kJsoncCommentOpen = "客户端 JSON 注释未结束，原文件已保留";
// A client's JSON cannot be parsed.
inline constexpr const char *kJsoncUnreadable = "客户端 JSON 无法解析，原文件已保留";
// A client's JSON names a field twice.
inline constexpr const char *kJsoncDuplicateKey = "客户端 JSON 字段重复，原文件已保留";
// A client's settings field is not an object.
inline constexpr const char *kJsoncNotObject = "客户端配置字段不是对象";
// A client's settings field lacks its colon.
inline constexpr const char *kJsoncMissingColon = "配置字段缺少冒号";
// A client's settings field is missing.
inline constexpr const char *kJsoncMissingValue = "配置字段缺失";

// legacy_client_recovery
// An older version's recovery path does not match the client.
inline constexpr const char *kLegacyRecoveryPathMismatch = "旧版恢复路径与当前客户端不匹配，未写入任何外部文件";
// A client's settings were deleted from outside; the deletion stands.
inline constexpr const char *kLegacyConfigDeleted = "配置已被外部删除，保留删除结果";
// An older version's trace recovery ledger is damaged.
inline constexpr const char *kLegacyLedgerDamaged = "旧版 Trace 恢复账本损坏，已保留";

// legacy_codex_ledgers
// An older version's ledger holds an invalid field value.
inline constexpr const char *kLegacyFieldValueInvalid = "配置字段值无效";

// legacy_codex_recovery
// An older version's long-lived Codex direct-use ledger is not valid.
inline constexpr const char *kOldCodexStateInvalid = "旧 Codex 长期直连账本无效，原内容已保留";
// An older Codex ledger holds unowned fields or invalid values.
inline constexpr const char *kOldCodexFieldsInvalid = "旧 Codex 账本含未归属字段或无效值，未修改配置";
// The Codex migration ledger is damaged.
inline constexpr const char *kCodexMigrationLedgerDamaged = "Codex 迁移账本损坏，已保留";

// legacy_desktop_recovery
// Older Desktop paths do not match the current settings.
inline constexpr const char *kOldDesktopPathsMismatch = "旧 Desktop 路径与当前产品配置不匹配，未写入";
// An older Desktop settings path is missing.
inline constexpr const char *kOldDesktopConfigPathMissing = "旧 Desktop 配置路径缺失";
// An older Desktop profile's JSON is damaged.
inline constexpr const char *kOldDesktopProfileJsonBroken = "旧 Desktop profile JSON 损坏";

// legacy_field_edits
// An older Codex recovery names an unknown field.
inline constexpr const char *kLegacyUnknownCodexField = "旧版 Codex 恢复包含未知字段，账本已保留";

// legacy_gateway_check
// An older gateway path passes through a symbolic link.
inline constexpr const char *kLegacyPathLinked = "旧 Gateway 路径经过符号链接，未迁移";
// An older gateway file is not a plain file or is too large.
inline constexpr const char *kLegacyFileNotPlain = "旧 Gateway 文件不是普通文件或超过读取上限，已保留";
// An older gateway file cannot be read.
inline constexpr const char *kLegacyFileUnreadable = "旧 Gateway 文件无法读取，已保留";
// An older gateway's PID is not valid.
inline constexpr const char *kLegacyPidInvalid = "旧 Gateway PID 无效，已保留";
// An older gateway's runtime version is not valid.
inline constexpr const char *kLegacyVersionInvalid = "旧 Gateway runtime 版本无效，已保留";
// An older gateway's port is not valid.
inline constexpr const char *kLegacyPortInvalid = "旧 Gateway 端口无效，已保留";
// An older gateway's lifecycle file is damaged.
inline constexpr const char *kLegacyRuntimeDamaged = "旧 Gateway 生命周期文件损坏，未改写原配置";
// An older client recovery record is damaged.
inline constexpr const char *kLegacyRecordDamaged = "旧客户端恢复记录损坏，未改写原配置";
// An older Desktop profile is damaged.
inline constexpr const char *kLegacyProfileDamaged = "旧 Desktop profile 损坏，已保留";

// takeover_checks
// The current Codex service has no settings.
inline constexpr const char *kCodexProviderMissing = "当前 Codex 服务缺少配置，请在客户端补齐后重试";
// The current Codex service has no API address.
inline constexpr const char *kCodexBaseUrlMissing = "当前 Codex 服务缺少 API 地址，请在客户端补齐后重试";
// The current Codex API address is not valid.
inline constexpr const char *kCodexBaseUrlInvalid = "当前 Codex API 地址无效，原配置已保留";
// The current Codex protocol cannot be traced.
inline constexpr const char *kCodexWireApiUnsupported = "当前 Codex 协议暂不支持 Trace，原配置已保留";
// An external Codex connection is kept until a service is chosen.
inline constexpr const char *kCodexExternalKept = "外部 Codex 连接已保留，请在设置中明确选择服务后接管";
// Codex's auth.json is damaged.
inline constexpr const char *kCodexAuthDamaged = "auth.json 损坏，登录状态已保留";
// Claude's API address is not valid.
inline constexpr const char *kClaudeBaseUrlInvalid = "无效 Claude API 地址，配置已保留";
// Claude goes through another local proxy.
inline constexpr const char *kClaudeBehindLocalProxy = "Claude 依赖其他本地代理，请先恢复直连";
// The client's login changed; the model list needs reloading.
inline constexpr const char *kClientLoginChanged = "客户端登录已更改，请重新加载模型目录";
// An API address cannot be parsed.
inline constexpr const char *kUnreadableAddress = "API 地址无法解析，原配置已保留";

// toml_document
// Set refuses with this when a level of the path holds a value or an array of tables.
inline constexpr const char *kTomlLevelNotTable = "Codex 配置字段不是表，原文件已保留";
// An edit that would nest the document deeper than the reader follows is refused.
inline constexpr const char *kTomlTooDeep = "Codex 配置嵌套过深，原文件已保留";
// An edit whose result no longer reads as TOML is refused with this; it means a fault
// of the editor, never of the document.
inline constexpr const char *kTomlEditBroken = "Codex 配置无法按原格式修改，原文件已保留";

// vscode_model_groups
// VS Code model settings are not a list.
inline constexpr const char *kModelGroupsNotList = "模型配置必须是列表";
// VS Code model groups name a group twice.
inline constexpr const char *kModelGroupDuplicate = "模型分组名称重复，原配置已保留";
// The VS Code model list never ends.
inline constexpr const char *kModelGroupsUnclosed = "模型列表未结束";
// A VS Code model group changed from outside.
inline constexpr const char *kModelGroupChangedOutside = "模型分组被外部修改，原文件与恢复证据已保留";
// The chosen model cannot be used by Copilot Chat.
inline constexpr const char *kModelNotForCopilot = "所选模型不可用于 Copilot Chat，请选择可用的对话模型";

// claude_settings
// The Claude restore ledger points at another settings folder.
inline constexpr const char *kClaudeLedgerOtherDirectory =
    "Claude 恢复账本指向其他目录，原文件已保留；请恢复原配置目录后重试";

// client_config_paths
// The WorkBuddy settings path cannot be read as text.
inline constexpr const char *kWorkbuddyPathNotUtf8 =
    "WorkBuddy 配置路径无法识别，请将 WORKBUDDY_CONFIG_DIR 设为有效绝对路径";
// A relative WorkBuddy settings path without a working folder to resolve it.
inline constexpr const char *kWorkbuddyNoCurrentDir =
    "无法确定 WorkBuddy 相对配置路径，请将 WORKBUDDY_CONFIG_DIR 设为绝对路径后重试；原文件已保留";
// The WorkBuddy settings path cannot be determined.
inline constexpr const char *kWorkbuddyPathUnresolved =
    "WorkBuddy 配置路径无法确定，请将 WORKBUDDY_CONFIG_DIR 设为绝对路径后重试；原文件已保留";

// codex_toml
// A managed Codex service entry changed from outside while the gateway runs.
inline constexpr const char *kCodexProviderChangedOutside =
    "外部服务配置变化已保留，Gateway 继续运行；请恢复受管字段后重试";

// legacy_client_recovery
// An older version's managed local route is not restored yet.
inline constexpr const char *kLegacyLocalUnresolved = "旧版受管本地路由尚未恢复；外部修改已保留，恢复账本与备份未删除";
// An older version's trace proxy is still running.
inline constexpr const char *kLegacyProxyRunning =
    "旧版 Trace 代理仍在运行；请先在旧应用停止 Trace，再继续迁移。现有请求未中断";

// legacy_gateway_check
// An older gateway's recorded process still exists or cannot be identified.
inline constexpr const char *kLegacyGatewayAlive =
    "旧 Gateway 记录的进程仍存在或身份无法确认；请先停止旧版 Trace 并退出旧应用后重试。未中断进程或改写配置";
// An older version's trace or gateway port is still served or taken.
inline constexpr const char *kLegacyGatewayServed =
    "旧版 Trace 或 Gateway 端口仍在运行或被占用；请先在旧应用停止 Trace 并退出后重试。未中断请求或改写配置";

// takeover_checks
// Codex still goes through another local proxy.
inline constexpr const char *kCodexBehindLocalProxy =
    "当前 Codex 仍依赖其他本地代理，配置已保留；请在模型页选择目标服务并备份接管，再重启 Codex 后打开原会话";

}  // namespace tessary::clients
