#pragma once
// Two rendering choices of the toolkit and the web engine can only be made through
// environment variables, each read once: GDK_GL when the display is opened, and
// WEBKIT_DISABLE_COMPOSITING_MODE when the first web context is made. Left unset, GTK
// probes the display's OpenGL visuals and the engine opens an EGL display and draws every
// page through OpenGL layers; without a GPU driver (and always under Xvfb) that is
// software OpenGL, which the window's start pays for with hundreds of milliseconds before
// its first page. The windows show plain documents that paint as fast without it.
//
// A value the user set is kept. The programs of the desktop that the application starts
// (the opener's browser or file manager) get the environment as the user gave it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

namespace tessary::platform {

// The variables and values the windows prefer.
const std::vector<std::pair<std::string, std::string>> &window_rendering_variables();

// Of those, the ones `environment` lacks.
std::vector<std::pair<std::string, std::string>> missing_rendering_variables(const Environment &environment);

// Whether `entry` ("NAME=value") is one of `added`, with the same value.
bool is_added_entry(std::string_view entry, const std::vector<std::pair<std::string, std::string>> &added);

// Sets the missing variables in this process. setenv races with any thread reading the
// environment: called before the desktop start makes threads of its own.
void prefer_window_rendering();

// This process's environment entries without those prefer_window_rendering added, for a
// desktop program's start (pointers into the environment, valid until it changes;
// terminated by a null pointer).
std::vector<char *> desktop_program_environment();

}  // namespace tessary::platform
