#pragma once
// The fixture of the window tests that run a page of their own: a private X server, the
// page's folder served as the front end, and the environment of a window run on them.
// The page script reports through "pilot_smoke_report" into the root's native-smoke.json.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "desktop_session.hpp"
#include "platform/environment.hpp"
#include "support/test_home.hpp"

namespace tessary::testing {

class PageWindowTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(display_.started().ok()) << display_.started().error();
    pages_ = dir("pages");
    runtime_ = dir("runtime");
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  // A page titled `title` that runs `script` once it has loaded.
  void write_page(const std::string &title, const std::string &script) {
    write_file(pages_ / "index.html", "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                                          "</title>\n<script src=\"test.js\" defer></script></head><body><p>" + title +
                                          "</p></body></html>\n");
    write_file(pages_ / "test.js", script);
  }
  std::map<std::string, std::string> environment() const {
    auto environment = platform::current_environment();
    environment["DISPLAY"] = display_.name();
    environment.erase("WAYLAND_DISPLAY");
    environment["GDK_BACKEND"] = "x11";
    environment["NO_AT_BRIDGE"] = "1";
    environment["XDG_RUNTIME_DIR"] = runtime_.string();
    environment["TESSARY_TEST_FRONTEND_DIR"] = pages_.string();
    return environment;
  }
  // The report the page of the run on `root` handed over; nothing after `limit`.
  std::optional<nlohmann::json> wait_for_report(const std::filesystem::path &root,
                                                std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    auto text = wait_for_file(
        root / "native-smoke.json",
        [](const std::string &content) { return base::try_parse_json(content).has_value(); }, limit);
    if (!text) return std::nullopt;
    return base::try_parse_json(*text);
  }

  XvfbDisplay display_;
  std::filesystem::path pages_, runtime_;
};

}  // namespace tessary::testing
