#pragma once
// The user-facing texts of the platform layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

namespace tessary::platform {

// Child processes
// Starting a detached or announcing child with an empty command line.
inline constexpr const char *kNoProgramToStart = "没有要启动的程序";
// Running a piped child with an empty command line.
inline constexpr const char *kChildArgumentsEmpty = "子进程参数为空";

// Files
// A write to a file or descriptor that accepted no more bytes.
inline constexpr const char *kWriteShort = "failed to write whole buffer";

// Login item
// Turning on start-at-login when this program's own executable cannot be found.
inline constexpr const char *kOwnExecutableNotFound = "找不到本应用的可执行文件";

// Peer credentials
// The kernel does not tell which user is at the other end of a local socket.
inline constexpr const char *kPeerUserUnknown = "无法确认连接对方的用户";

// Showing files
// The file manager could not show and select a file.
inline constexpr const char *kFileManagerDidNotSelect = "文件管理器未能选中项目";
// Opening a file or address with the system's default program failed.
inline constexpr const char *kCannotOpenWithSystem = "无法用系统程序打开";
// Opening the folder that holds a log failed.
inline constexpr const char *kCannotOpenLogFolder = "无法打开日志所在文件夹";

// Secret Service
// The keyring service did not answer a call within its time limit.
inline constexpr const char *kSecretServiceTimeout = "Secret Service did not answer in time";
// Prefix of a keyring service error; the service's own message follows.
inline constexpr const char *kSecretServicePrefix = "Secret Service: ";
// Reading a secret from a keyring that is locked.
inline constexpr const char *kSecretServiceLocked = "Secret Service: the keyring holding the item is locked";
// The keyring service accepted a store call but kept nothing.
inline constexpr const char *kSecretServiceNotStored = "Secret Service did not store the item";

// Isolated web view stores
// Removing the web view stores of an isolated profile whose folder does not exist.
inline constexpr const char *kIsolatedStoreDirMissing = "隔离配置目录不存在";
// The web view stores could not be checked after removal.
inline constexpr const char *kWebviewStoreCleanupUnknown = "无法确认浏览器存储清理结果";
// The web view stores stayed in use until the time limit; nothing was deleted.
inline constexpr const char *kWebviewStoreInUse = "浏览器存储仍在使用，应用数据与备份保留";

// login_item
// Turning off start-at-login when the login entry was not written by this program.
inline constexpr const char *kLoginItemForeign = "启动项文件不是本应用写入的，未改动";

}  // namespace tessary::platform
