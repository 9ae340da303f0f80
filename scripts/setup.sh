#!/usr/bin/env bash
# Installs what is missing, then configures and builds.
#   scripts/setup.sh            release build in build/
#   scripts/setup.sh --test     sanitizer build in build-test/ (AddressSanitizer + UBSan)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-}"

packages=(
  cmake ninja-build g++ pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libzstd-dev
  libssl-dev libsodium-dev libyaml-cpp-dev libre2-dev libhowardhinnant-date-dev
  libleveldb-dev libgtest-dev libgmock-dev libbenchmark-dev
  mold  # links the large sanitized test executables several times faster than GNU ld
  libnghttp2-dev  # full-duplex HTTP/2 streams (Cursor agent exchange) and the tests' h2c servers
  sqlite3  # the trace content store tests inspect databases with its shell
  libicu-dev  # full Unicode lower-casing of model ids
  fonts-dejavu-web  # the dashboard's embedded WOFF2 fonts
  libjemalloc-dev  # the application's allocator, linked in (cheap frees across threads)
  libsecret-1-dev  # secret items (the credential store's keys) in the desktop's Secret Service
  libbrotli-dev  # the embedded front end's assets are stored brotli-compressed
  libxss-dev libx11-dev  # the user's idle time from the X screen-saver extension (automatic updates)
  zstd openssl  # scripts/package.sh: the release archive and its signed manifest
  libgtk-3-dev libwebkit2gtk-4.1-dev  # the window shell: GTK 3 and its web view
  libayatana-appindicator3-dev  # the tray icon (a status notifier item with its menu over D-Bus)
)
# The front end is built with esbuild from the pinned npm packages (both builds embed it).
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
if [ "${1:-}" = "--test" ]; then
  packages+=(chromium fonts-wqy-microhei)  # the dashboard's and the front end's browser tests (and CJK glyphs for screenshots)
  packages+=(gnome-keyring dbus)  # a real Secret Service in a private D-Bus session for the secret-item tests
  packages+=(iproute2 util-linux)  # the command-line test clients run in a loopback-only network namespace
  packages+=(clang-format)  # the format.check test
  packages+=(libtomlplusplus-dev)  # reference TOML reader the TOML document fuzz target checks values against
  packages+=(xvfb xauth x11-utils xdotool imagemagick openbox)  # the window tests: a private X server, its tools, screenshots, a window manager
  packages+=(gdb)  # a window test that stops getting answers prints the application's threads
  packages+=(strace)  # tests stop the runner at the exact rename of a client file (a kill there, or a save during it)
fi
bash "$here/scripts/install_packages.sh" "${packages[@]}"

if [ "$mode" = "--test" ]; then
  build="$here/build-test"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_SANITIZE=ON -DTESSARY_TESTS=ON >/dev/null
  # The tests' npm packages are fetched while the build compiles: the build does not use
  # them, and the download is mostly waiting on the network.
  bash "$here/scripts/node_packages.sh" "$build/node" &
  test_packages=$!
else
  build="$here/build"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_TESTS=OFF >/dev/null
fi
bash "$here/scripts/node_packages.sh" "$build/frontend-node" frontend
built=0
cmake --build "$build" -j "$(bash "$here/scripts/default_jobs.sh")" || built=$?  # TESSARY_JOBS caps the jobs on a shared machine
if [ -n "${test_packages:-}" ]; then
  wait "$test_packages"
fi
exit "$built"
