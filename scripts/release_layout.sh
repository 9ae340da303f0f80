# The layout of one installed version, shared by install.sh and package.sh (sourced):
#   <folder>/bin/tessary        the program
#   <folder>/data/tessary.desktop   the desktop entry (Exec filled in at install time)
#   <folder>/data/tessary-launcher  the install's launcher (scripts/launcher.sh), which the
#                               installer and every update put at <install root>/tessary
#   <folder>/licences/NOTICE    the licences of what the program is built from
release_layout_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The version a program reports: "tessary X.Y.Z" -> X.Y.Z.
program_version() {
  local line
  line="$("$1" --version)"
  case "$line" in
    "tessary "[0-9]*.[0-9]*.[0-9]*) printf '%s\n' "${line#tessary }" ;;
    *) echo "not a tessary program: $1 answers '$line' to --version" >&2; return 1 ;;
  esac
}

# make_version_folder PROGRAM FOLDER: FOLDER must not exist yet.
make_version_folder() {
  local program="$1" folder="$2"
  mkdir -m 0755 "$folder" "$folder/bin" "$folder/data" "$folder/licences"
  install -m 0755 "$program" "$folder/bin/tessary"
  install -m 0644 "$release_layout_scripts/launcher.sh" "$folder/data/tessary-launcher"
  cat > "$folder/data/tessary.desktop" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Tessary
Comment=Loopback gateway between AI coding clients and model services
Exec=@EXEC@
Terminal=false
Categories=Development;
ENTRY
  cat > "$folder/licences/NOTICE" <<'NOTICE'
Tessary is built with these libraries, each under its own licence as shipped by
Debian (see /usr/share/doc/<package>/copyright):
Boost (Boost Software License), libcurl (curl licence), nghttp2 (MIT),
nlohmann-json (MIT), SQLite (public domain), zstd (BSD), OpenSSL (Apache-2.0),
libsodium (ISC), libsecret (LGPL-2.1+), yaml-cpp (MIT), RE2 (BSD), ICU (ICU licence),
LevelDB (BSD), jemalloc (BSD-2-Clause), GLib/GIO (LGPL-2.1+), libX11 and libXss (MIT/X11).
NOTICE
  chmod 0644 "$folder/data/tessary.desktop" "$folder/licences/NOTICE"
}
