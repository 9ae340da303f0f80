#pragma once
// The user-facing texts of the store layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

namespace tessary::store {

// backups
// Writing a backup of a kind this program does not know.
inline constexpr const char *kBackupKindInvalid = "备份类型无效";
// The backup file name is already taken; nothing was overwritten.
inline constexpr const char *kBackupPlaceTaken = "备份位置已被占用，原文件未覆盖";
// Restoring a settings backup that is not valid settings.
inline constexpr const char *kBackupNotSettings = "备份不是有效设置，原配置未修改";
// Restoring a backup whose format can only be opened, not restored.
inline constexpr const char *kBackupNotRestorable = "备份格式不支持直接恢复，请打开位置查看";
// The titles of the backup kinds in the backup list.
inline constexpr const char *kBackupTitleSettings = "应用设置";
inline constexpr const char *kBackupTitleChatGpt = "ChatGPT 配置";
inline constexpr const char *kBackupTitleClaudeDesktop = "Claude Desktop 配置";
inline constexpr const char *kBackupTitleClaude = "Claude 配置";

// cli_lease_recovery
// Startup finds a temporary login folder of an unexpected type.
inline constexpr const char *kLeaseRecoveryDirUnusual = "临时授权恢复目录异常，已保留";
// Startup finds a temporary login folder that another owner claims.
inline constexpr const char *kLeaseRecoveryOwnerConflict = "临时授权恢复所有权冲突，已保留";
// Startup finds an old temporary login folder without a process lease.
inline constexpr const char *kLegacyLeaseWithoutProcess =
    "旧版临时授权目录缺少进程租约，已保留；请确认相关 CLI 已退出后处理账本中的该目录";
// The ledger of temporary login folders cannot be read or locked.
inline constexpr const char *kLeaseLedgerUnavailable = "临时授权账本暂不可用";
// The ledger of temporary login folders is damaged at startup.
inline constexpr const char *kLeaseLedgerCorruptKept = "临时授权目录账本损坏，原记录已保留";
// The ledger of temporary login folders exceeds its size limit.
inline constexpr const char *kLeaseLedgerTooLarge = "临时授权目录账本超出上限";

// cli_leases
// A new temporary login folder is refused because the ledger is damaged.
inline constexpr const char *kLeaseLedgerCorruptNotWritten = "临时授权目录账本损坏，未覆盖";
// A temporary login folder for a command-line tool cannot be created.
inline constexpr const char *kLeaseDirCreateFailed = "无法创建临时授权目录";
// A temporary login folder cannot be locked for its process.
inline constexpr const char *kLeaseDirLockFailed = "无法锁定临时授权目录";

// credential_diagnostics
// A keyring cleanup names an item that is not a self-test item.
inline constexpr const char *kCleanupOnlySelfTestItems = "只允许清理独立自检条目，未访问已有凭据";
// The system random source fails during the keyring self-test.
inline constexpr const char *kSystemRandomUnavailable = "系统随机数不可用";
// The keyring self-test reads back a different key than it wrote.
inline constexpr const char *kSelfTestKeyMismatch = "写入后的安全存储密钥校验不一致";
// The keyring self-test cannot find the program for its second process.
inline constexpr const char *kSelfTestProgramNotFound = "无法定位安全存储自检程序";
// The second process of the keyring self-test answers something unreadable.
inline constexpr const char *kSelfTestChildInvalidAnswer = "安全存储子进程返回无效结果";
// The second process of the keyring self-test reads a different key.
inline constexpr const char *kSelfTestCrossProcessMismatch = "跨进程安全存储校验不一致";
// The self-test probe is asked about an item that is not its own random item.
inline constexpr const char *kSelfTestProbeRefused = "只允许随机独立自检条目和挑战值，未访问安全存储";
// The self-test cannot tell whether its item is gone (keyring locked).
inline constexpr const char *kSelfTestItemUnknown = "无法确认自检条目状态，请解锁钥匙串后重试";
// The self-test item is still in the keyring after removal.
inline constexpr const char *kSelfTestItemStillThere = "自检条目仍存在，未操作已有账号";
// The second process of the keyring self-test cannot be run.
inline constexpr const char *kSelfTestChildFailed = "无法运行安全存储自检子进程";
// The second process of the keyring self-test passes its time limit.
inline constexpr const char *kSelfTestChildTimeout = "跨进程安全存储自检超时";
// The second process of the keyring self-test cannot read the keyring.
inline constexpr const char *kSelfTestChildReadFailed =
    "跨进程读取钥匙串失败，请解锁并检查自检程序授权后重试；已有账号未访问";
// A keyring diagnostic with an unknown operation name.
inline constexpr const char *kUnknownDiagnostic = "未知安全存储诊断操作";

// credential_migration
// The credential migration record has an unknown version.
inline constexpr const char *kMigrationRecordVersionInvalid = "凭据迁移记录版本无效，未覆盖";
// The credential backup folder passes through a symbolic link (migration).
inline constexpr const char *kCredentialBackupDirLinked = "凭据备份目录经过符号链接，未覆盖原文件";
// The credential files changed while they were being migrated.
inline constexpr const char *kMigrationSourceChanged = "凭据迁移源发生变化";
// The stored credential settings are not UTF-8 text.
inline constexpr const char *kCredentialConfigNotUtf8 = "原凭据配置不是 UTF-8";
// A temporary file from an earlier attempt is still there; it is kept.
inline constexpr const char *kLeftoverTemporaryKept = "临时文件已存在，保留现场";
// Another program saved the file while it was being replaced and something else moved
// meanwhile; followed by the path of the temporary name where one version now is.
inline constexpr const char *kChangedAtRenameKeptAt = "配置在替换时被其他软件修改，两个版本均已保留，另一版本位于：";
// A file changed while credentials were moved to private files.
inline constexpr const char *kMigrationFileChanged = "迁移文件发生变化，原目录已保留";
// The credential settings to migrate are not UTF-8 text.
inline constexpr const char *kCredentialConfigNotUtf8NotMigrated = "原凭据配置不是 UTF-8，未迁移或覆盖";
// The path for a credential backup is not usable.
inline constexpr const char *kCredentialBackupPathInvalid = "凭据备份路径无效";
// The backup made before migration is missing.
inline constexpr const char *kMigrationBackupMissing = "凭据迁移备份缺失，未覆盖原文件";
// The backup of the old encrypted file differs from the migration source.
inline constexpr const char *kOldCipherBackupMismatch = "旧密文备份与迁移源不一致，未覆盖";
// The credentials were edited while being migrated; the newest file is kept.
inline constexpr const char *kCredentialsChangedDuringMigration = "凭据在迁移期间被修改，已保留最新文件";
// The migrated private credential file does not read back.
inline constexpr const char *kPrivateCredentialReadBackFailed = "私有凭据回读失败，已保留原密文备份";

// credential_mode
// The key for simulated credentials cannot be created.
inline constexpr const char *kTestKeyCreateFailed = "无法生成测试密钥";
// The key for simulated credentials is missing.
inline constexpr const char *kTestKeyMissing = "测试密钥缺失，未重置或覆盖加密配置";
// The old encrypted mode is asked for in a folder that uses private files.
inline constexpr const char *kLegacyModeRetired = "此目录已使用私有文件存储，不能重新启用旧加密模式";
// The metadata of the encrypted store is damaged.
inline constexpr const char *kVaultMetadataCorrupt = "安全存储元数据损坏，原数据已保留";
// The encrypted store has another mode or version; no downgrade.
inline constexpr const char *kVaultModeMismatch = "安全存储模式或版本不匹配，拒绝降级";
// The identity of the encrypted store is not valid.
inline constexpr const char *kVaultIdInvalid = "安全存储标识无效";
// Old encrypted credentials exist without their store record.
inline constexpr const char *kLegacyVaultRecordMissing = "旧加密凭据缺少存储记录，原文件已保留";
// A new identity for the encrypted store cannot be created.
inline constexpr const char *kVaultIdCreateFailed = "无法创建安全存储标识";
// The key from the system keyring has the wrong length.
inline constexpr const char *kSystemKeyLengthInvalid = "系统凭据密钥长度无效，原数据已保留";
// The record of the private-file store is damaged.
inline constexpr const char *kPrivateFilesRecordCorrupt = "私有文件存储记录损坏，原数据已保留";
// The record of the private-file store has an unknown version.
inline constexpr const char *kPrivateFilesRecordVersionInvalid = "私有文件存储记录版本无效，原数据已保留";
// The credential backup folder passes through a symbolic link (private files).
inline constexpr const char *kCredentialBackupDirLinkedNotRewritten = "凭据备份目录经过符号链接，未改写";
// Old encrypted files are found in a folder already migrated.
inline constexpr const char *kOldCipherFileAfterMigration =
    "已迁移目录中发现旧加密文件，请恢复匹配的备份；未覆盖或重新访问钥匙串";
// The old credential store record is damaged.
inline constexpr const char *kOldVaultRecordCorrupt = "旧凭据存储记录损坏";
// The old credential store has a different mode.
inline constexpr const char *kOldVaultModeMismatch = "旧凭据模式不匹配，原数据已保留";
// Real keyring checks are asked for together with a simulated key.
inline constexpr const char *kSystemCredentialsNeedIsolatedDir = "系统凭据验证只允许独立隔离目录，不能同时使用模拟密钥";
// A folder with an encrypted store is opened in plain test mode.
inline constexpr const char *kNoDowngradeToPlainTest = "此目录已启用安全存储；请使用原凭据模式重启，拒绝降级为明文测试";

// credential_store
// The system random source fails while sealing a credential.
inline constexpr const char *kSystemRandomUnavailableNotWritten = "系统随机数不可用，未写入凭据";
// The key for sealing or opening credentials is not valid.
inline constexpr const char *kVaultKeyInvalid = "安全存储密钥无效";
// Encrypting a credential fails.
inline constexpr const char *kSealFailed = "凭据加密失败，未写入";
// Wrapping an encrypted credential into its stored form fails.
inline constexpr const char *kSealWrapFailed = "凭据封装失败";
// The nonce of an encrypted settings file is damaged.
inline constexpr const char *kSealedNonceCorrupt = "加密配置 nonce 损坏，原文件已保留";
// The nonce of an encrypted settings file has the wrong length.
inline constexpr const char *kSealedNonceLengthInvalid = "加密配置 nonce 长度无效，原文件已保留";
// An encrypted settings file exceeds the read limit.
inline constexpr const char *kSealedTooLarge = "加密配置超过读取上限，原文件已保留";
// The ciphertext of an encrypted settings file is damaged.
inline constexpr const char *kSealedCipherCorrupt = "加密配置密文损坏，原文件已保留";
// An encrypted settings file fails authentication.
inline constexpr const char *kSealedAuthFailed = "加密配置认证失败，未重置或覆盖；请恢复原备份和系统凭据";
// A decrypted settings file is not UTF-8 text.
inline constexpr const char *kSecureConfigNotUtf8 = "安全配置不是 UTF-8";
// A credential path is empty, relative or otherwise unusable.
inline constexpr const char *kCredentialPathInvalid = "凭据路径无效";
// A credential path lies outside this program's data folder.
inline constexpr const char *kCredentialPathOutsideApp = "凭据路径不在应用目录内";
// The program's private folder passes through a symbolic link.
inline constexpr const char *kPrivateDirLinked = "应用私有目录经过符号链接，原位置已保留";
// An encrypted settings file is read without a connected keyring.
inline constexpr const char *kSealedWithoutVault = "加密配置未连接安全存储，原文件已保留";
// The path of an encrypted settings file is not usable.
inline constexpr const char *kSecureConfigPathInvalid = "安全配置路径无效";
// An encrypted settings file belongs to another store or path.
inline constexpr const char *kSealedIdentityMismatch = "加密配置身份或路径不匹配，未读取或覆盖";
// A symbolic link is found inside an isolated data folder.
inline constexpr const char *kIsolatedDirNoLinks = "隔离目录内不允许符号链接";
// A private path is not the expected plain file or folder.
inline constexpr const char *kPrivatePathWrongType = "应用私有路径不是预期的普通文件或目录，原位置已保留";
// A secure store file exceeds the read limit.
inline constexpr const char *kSecureFileTooLarge = "安全存储文件超过读取上限，原文件已保留";
// A new key for the keyring cannot be created.
inline constexpr const char *kVaultKeyCreateFailed = "无法生成安全存储密钥";

// credential_store_paths
// A credential file to migrate is a symbolic link.
inline constexpr const char *kCredentialPathIsLink = "凭据路径是符号链接，原文件已保留";
// A credential file to migrate exceeds the size limit.
inline constexpr const char *kCredentialFileTooLarge = "凭据文件超过迁移上限，未继续写入";

// data_copy
// Moving data into a folder whose trace index has other contents.
inline constexpr const char *kCopyTraceIndexDiffers =
    "目标 Trace 索引已有不同内容，两个目录均保留；请选择其他目录后重试";
// Moving data into a folder with a different file of the same name.
inline constexpr const char *kCopyTargetFileDiffers = "目标目录已有同名不同文件，两个版本均保留";
// The copied trace index does not match the original.
inline constexpr const char *kCopyTraceIndexVerifyFailed = "Trace 索引复制校验失败，原文件已保留";
// A copied file does not match the original.
inline constexpr const char *kCopyVerifyFailed = "复制校验失败，原文件已保留";
// A source file changes while data is being moved.
inline constexpr const char *kCopySourceChanged = "迁移期间源文件发生变化，原文件已保留，请重试";
// The destination folder for moving data is not usable.
inline constexpr const char *kCopyTargetInvalid = "无效目标目录";
// The source and destination folders contain one another.
inline constexpr const char *kCopyRootsNested = "源目录和目标目录不能互相包含，原文件已保留";

// migration_index
// The trace index path is not usable when moving data.
inline constexpr const char *kMigrationIndexPathInvalid = "Trace 索引路径无效，原文件已保留";
// A trace history file named by the index is missing when moving data.
inline constexpr const char *kMigrationLogsMissing = "Trace 历史文件缺失，原索引保留；请先修复历史再迁移";

// outside_files
// An outside settings file is larger than 8 MB or not a plain file.
inline constexpr const char *kImportFileTooLarge = "配置文件超过 8 MB 或不是普通文件";
// An outside settings file cannot be read.
inline constexpr const char *kImportFileUnreadable = "无法读取配置文件";
// An outside client settings file is not valid JSON; it is kept as is.
inline constexpr const char *kClientJsonUnparsable = "配置 JSON 无法解析，原文件已保留";

// pending_reset
// The record of an interrupted reset is damaged.
inline constexpr const char *kPendingResetRecordCorrupt = "重置恢复记录损坏，原数据保留";
// The record of an interrupted reset names another folder.
inline constexpr const char *kPendingResetDirMismatch = "重置恢复目录不匹配，原数据保留";
// The record of an interrupted reset has no path.
inline constexpr const char *kPendingResetPathMissing = "缺少重置恢复路径";
// The reset job named by the recovery record does not exist.
inline constexpr const char *kPendingResetJobMissing = "重置恢复任务不存在，原数据保留";
// The reset job does not match the recovery record.
inline constexpr const char *kPendingResetJobMismatch = "重置任务身份不匹配，原数据保留";
// Rolling back a reset meets outside edits; the original folder follows.
inline constexpr const char *kResetRollbackConflictPrefix =
    "重置回退遇到外部修改，原目录和备份都已保留。请先比较并恢复需要的文件，再重试；不要删除两个版本。\n原目录：";

// reset_archive
// An isolated reset waits too long for the program to pause.
inline constexpr const char *kResetPauseTimeout = "隔离重置暂停超时";
// Files change from outside during a reset.
inline constexpr const char *kResetOutsideEdit = "重置过程中有外部修改，原文件保留";
// A file changes while a reset archives it.
inline constexpr const char *kResetArchiveChanged = "归档时文件发生变化，保留恢复现场";
// The temporary login records exceed their limit during a reset.
inline constexpr const char *kResetLeaseRecordTooLarge = "临时授权恢复记录超出上限，未重置";
// A command-line login still uses a temporary folder during a reset.
inline constexpr const char *kResetLeaseInUse = "授权 CLI 仍在使用临时目录，请结束授权后重新重置；原数据保留";

// reset_job
// A reset job file is not JSON.
inline constexpr const char *kResetJobNotJson = "重置任务格式无效：不是 JSON";
// A reset job file has a field twice.
inline constexpr const char *kResetJobDuplicateField = "重置任务格式无效：字段重复";
// A path in a reset job is not valid UTF-8 text.
inline constexpr const char *kResetJobPathNotUtf8 = "重置任务路径不是有效 UTF-8 文本";
// A reset is asked to act on the file system root.
inline constexpr const char *kResetRootRefused = "不能重置文件系统根目录";
// The reset recovery record changed; a newer record is not deleted.
inline constexpr const char *kResetRecordChanged = "重置恢复记录已变化，未删除较新记录";
// A reset folder that is not an absolute path.
inline constexpr const char *kResetDirNotAbsolute = "重置目录必须是绝对路径";
// A reset folder passes through a symbolic link or changed type.
inline constexpr const char *kResetDirLinked = "重置目录经过符号链接或类型已变化，原数据保留";
// A path changes type while a reset stamps it.
inline constexpr const char *kResetPathTypeChanged = "重置路径类型已变化，保留原文件与恢复现场";
// A file is too large to be checked during a reset.
inline constexpr const char *kResetFileTooLarge = "重置文件超过校验上限，保留原文件";
// A reset job exceeds its size limit.
inline constexpr const char *kResetJobTooLarge = "重置任务超过上限";
// A reset job names an unusable source.
inline constexpr const char *kResetSourceInvalid = "无效重置来源";
// A reset job names an unusable backup destination.
inline constexpr const char *kResetBackupTargetInvalid = "无效备份目标";
// A reset job names a target outside its backup.
inline constexpr const char *kResetTargetNotInBackup = "重置目标不属于本次备份";
// A reset source contains the recovery folder.
inline constexpr const char *kResetSourceCoversRecovery = "重置来源覆盖恢复现场";

// secret_items
// A credential key name with characters that are not allowed.
inline constexpr const char *kSecretNameInvalid = "凭据密钥名称无效";

// settings
// A settings field of the wrong type; the type and field follow.
inline constexpr const char *kSettingsInvalidTypePrefix = "invalid type: ";
// A settings field with a value out of range; the value follows.
inline constexpr const char *kSettingsInvalidValuePrefix = "invalid value: ";
// A settings field that appears twice; its name follows.
inline constexpr const char *kSettingsDuplicateFieldPrefix = "duplicate field `";

// state_files
// A state file or stream that is not valid UTF-8.
inline constexpr const char *kNotUtf8 = "stream did not contain valid UTF-8";

// webcrypto_key
// The web page's local key file is damaged.
inline constexpr const char *kWebKeyCorrupt = "网页本地密钥文件损坏，原文件已保留";
// The web page's local key file has a wrong version or length.
inline constexpr const char *kWebKeyVersionInvalid = "网页本地密钥版本或长度无效，原文件已保留";
// The web page's local key is not usable.
inline constexpr const char *kWebKeyInvalid = "网页本地密钥无效，原文件已保留";
// A new local key for the web page cannot be created.
inline constexpr const char *kWebKeyCreateFailed = "无法创建网页本地密钥，未改写登录数据";
// The new local key for the web page does not read back.
inline constexpr const char *kWebKeyReadBackFailed = "网页本地密钥回读失败，原登录数据已保留";

// cli_lease_recovery
// Startup recovery meets a temporary login path that is not valid.
inline constexpr const char *kLeaseRecoveryPathInvalid = "临时授权恢复路径无效，未删除任何外部目录";

// config_dirs
// A settings folder passes through a symbolic link.
inline constexpr const char *kConfigDirNoLinks = "配置目录不允许符号链接";
// A settings folder or its parent is not a folder.
inline constexpr const char *kConfigDirNotFolder = "配置目录或父目录不是文件夹";

// credential_diagnostics
// The keyring self-test key has the wrong length.
inline constexpr const char *kSelfTestKeyLengthInvalid = "自检密钥长度无效";
// The keyring self-test item cannot be removed (keyring locked).
inline constexpr const char *kSelfTestNotCleaned = "无法清理自检条目，请解锁钥匙串后重试";

// credential_migration
// The credential migration record is damaged.
inline constexpr const char *kMigrationRecordDamaged = "凭据迁移记录损坏，已保留";

// migration_index
// The trace index is damaged when moving data.
inline constexpr const char *kMigrationIndexDamaged = "Trace 索引损坏，原文件已保留；请先修复索引再迁移";

// reset_archive
// The temporary login records are damaged during a reset.
inline constexpr const char *kResetLeaseLedgerDamaged = "临时授权恢复记录损坏，未重置";
// Files or the backup changed from outside before a reset archived them.
inline constexpr const char *kResetChangedBeforeArchiving = "重置前文件或备份已被外部修改，两个版本保留，请检查后重试";
// A client's settings changed from outside during a reset.
inline constexpr const char *kResetClientChanged = "客户端配置已被外部修改，原文件与暂存版本保留";

// reset_job
// A reset job's backup folder does not match.
inline constexpr const char *kResetBackupMismatch = "重置备份目录不匹配，原数据保留";
// The data folder's identity changed during a reset.
inline constexpr const char *kResetRootChanged = "重置数据目录身份已变化，原数据保留";
// A job that does not hold together (also one that names another program than the one
// that reads it).
inline constexpr const char *kResetJobInvalid = "无效重置任务，原数据保留";

// secret_items
// The system credential store folder lies inside the data folder.
inline constexpr const char *kSecretStoreInsideDataRoot = "系统凭据存储目录位于数据目录内，密钥未保存";
// A credential key file is damaged.
inline constexpr const char *kSecretItemDamaged = "凭据密钥文件损坏，原文件已保留";
// An old key file inside the data folder sits in an invalid place.
inline constexpr const char *kOldSecretItemPlaceInvalid = "数据目录内的旧密钥位置无效，原文件已保留";
// An old key inside the data folder differs from the one in the system store.
inline constexpr const char *kOldSecretItemConflict = "数据目录内的旧密钥与系统凭据存储中的不一致，原文件已保留";
// An old key inside the data folder cannot be moved to the system store; the reason follows.
inline constexpr const char *kOldSecretItemNotMovedPrefix = "无法把数据目录内的旧密钥移入系统凭据存储，原文件已保留：";

// state_files
// A state path is not a plain file.
inline constexpr const char *kStatePathNotFile = "状态路径不是普通文件，原位置已保留";
// The temporary file for a write cannot be created.
inline constexpr const char *kTempCreateFailed = "无法创建写入临时文件，已保留原文件和现有现场";
// Another program changed a file just before it was replaced.
inline constexpr const char *kChangedBeforeRename = "配置在准备替换时被其他软件修改，用户文件已保留";
// Another program changed a file after it was read and before it was written.
inline constexpr const char *kChangedBeforeWrite = "配置在写入前被其他软件修改，用户文件已保留";
// A data folder being copied holds a redirect.
inline constexpr const char *kTreeHasLink = "数据目录包含重定向，原文件已保留";
// A data folder being copied holds something other than plain files.
inline constexpr const char *kTreeHasSpecial = "数据目录包含非普通文件，原文件已保留";
// The files of other programs (a client's configuration) are written as above with two
// differences: the new file keeps the permission bits the target has (a file created
// anew is owner-only), and a target without its owner's write bit is refused with
// kClientFileReadOnly and left untouched: its owner made it read-only on purpose.
inline constexpr const char *kClientFileReadOnly = "客户端配置文件为只读，原文件已保留";

// config_dirs
// A chosen folder that is relative, or outside the trial root in an isolated check.
inline constexpr const char *kConfigDirNotAllowed = "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录";

// settings_state
// The settings file changed from outside before a save.
inline constexpr const char *kSettingsChangedOutside =
    "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试";
// The settings file is damaged at start-up; nothing is overwritten until it is repaired.
inline constexpr const char *kSettingsLoadFailure = "设置文件损坏，原文件已保留；修复前不会覆盖连接与选择";

}  // namespace tessary::store
