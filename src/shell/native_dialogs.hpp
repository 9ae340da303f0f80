#pragma once
// The native dialogs and the clipboard behind the page's buttons. The dialogs are
// GtkFileChooserNative, so the desktop portal shows them where one runs; each is modal
// to the main window and answers the chosen path, or null when cancelled. Titles and
// filter names are shown in the interface's language (menu_texts.hpp; the Chinese below).
//
//   chooseConfigurationImportFile   "选择已有配置", filter "配置文件": json toml db sqlite sqlite3
//   chooseDirectory [{kind}]        "选择客户端安装位置" for kind "client", else "选择目录"
//   chooseTraceBackground           "选择 Trace 背景", filter "图像": png jpg jpeg webp; the
//                                   choice is checked and kept (background_image.hpp);
//                                   the status snapshot
//   copyText [text]                 the text on the desktop clipboard; null
#include "shell/main_layer.hpp"
#include "shell/native_window.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

// `windows` outlives the layer.
void add_native_dialogs(MainLayer &layer, NativeWindows &windows);

}  // namespace tessary::shell
