#pragma once
// Fixture homes for client detection: programs, application folders and manifests
// written under a temporary directory, never under the real home.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_home.hpp"

namespace tessary::testing {

// A file at `path` with the given permission bits (executable by default).
inline void install_program(const std::filesystem::path &path, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

// An XML Info.plist naming `bundle_id`.
inline void write_info_plist(const std::filesystem::path &path, const std::string &bundle_id) {
  write_file(path,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "  <key>CFBundleName</key>\n  <string>App</string>\n"
             "  <key>CFBundleIdentifier</key>\n  <string>" +
                 bundle_id + "</string>\n</dict>\n</plist>\n");
}

// A VS Code install folder: resources/app/package.json and product.json.
inline void write_vscode_install(const std::filesystem::path &folder, const std::string &version,
                                 const std::string &application_name = "code") {
  write_file(folder / "resources/app/package.json", R"({"name":"code-oss-dev","version":")" + version + R"("})");
  write_file(folder / "resources/app/product.json",
             R"({"applicationName":")" + application_name + R"(","nameShort":"Code"})");
}

// A Cline extension folder with its manifest and bundled script.
inline void write_cline_extension(const std::filesystem::path &folder, const std::string &version,
                                  const std::string &name = "claude-dev") {
  write_file(folder / "package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
  write_file(folder / "dist/extension.js", "module.exports = {};\n");
}

}  // namespace tessary::testing
