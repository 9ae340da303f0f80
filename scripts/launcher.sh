#!/bin/sh
# The installed launcher, <install root>/tessary: what ~/.local/bin/tessary and the desktop
# entry start. An update switches `current` to the new version for a trial and records
# that version in `confirmed` only once it has confirmed its start; a helper that was
# killed in between leaves `current` on a version that may never start. So before the
# program runs, `current` is put back to `confirmed` when they differ, and when that
# switch fails the confirmed version is started as it is. The update helper holds
# .update-lock for as long as it may still switch `current` itself: a trial that is still
# running is waited for, never judged.
root="$(dirname "$(readlink -f "$0")")"
lock="$root/.update-lock"

# An installed version: a folder directly inside versions/ (readlink -f has resolved every
# link, so one that leads elsewhere or through a linked folder fails here), named by a
# version, with its program in place. `confirmed` is followed only to such a folder.
installed_version() {
  [ "${1%/*}" = "$root/versions" ] || return 1
  case "${1##*/}" in
    *[!0-9.]* | .* | *. | *..* | *.*.*.*) return 1 ;;
    *.*.*) ;;
    *) return 1 ;;
  esac
  [ -f "$1/bin/tessary" ] && [ -x "$1/bin/tessary" ]
}

program="$root/current/bin/tessary"
if command -v flock >/dev/null 2>&1 && { [ -w "$lock" ] || { [ ! -e "$lock" ] && [ -w "$root" ]; }; }; then
  exec 9>>"$lock"
  if flock -w 150 9; then
    confirmed="$(readlink -f "$root/confirmed" 2>/dev/null)"
    current="$(readlink -f "$root/current" 2>/dev/null)"
    if [ -n "$confirmed" ] && [ "$confirmed" != "$current" ] && installed_version "$confirmed"; then
      rm -f "$root/.current-$$"
      if ! { ln -s "$confirmed" "$root/.current-$$" && mv -T "$root/.current-$$" "$root/current"; }; then
        rm -f "$root/.current-$$"
        program="$confirmed/bin/tessary"
      fi
    fi
  fi
  exec 9>&-
fi
exec "$program" "$@"
