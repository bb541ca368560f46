# Sourced by the scripts that configure and build a folder. Two runs in one folder at once would
# race in CMake's configuration and in ninja's build of the same files, so the second waits for
# the first's and says so; the build, the demo and the tests themselves then run side by side.
#   orv_lock DIR build|test    takes the folder's lock of that kind, waiting while another run holds it
#   orv_unlock build|test      gives it back (before a long run that no longer needs it)

orv_lock_fd() { case "$1" in build) echo 8 ;; test) echo 9 ;; *) return 1 ;; esac; }
orv_lock_what() { case "$1" in build) echo "build" ;; test) echo "test run" ;; esac; }

orv_lock() {
  local dir="$1" kind="$2" fd me what
  fd="$(orv_lock_fd "$kind")"
  what="$(orv_lock_what "$kind")"
  me="$(basename "$0")"
  mkdir -p "$dir"
  eval "exec $fd>>\"\$dir/.orvanta-$kind.lock\""
  if ! flock -n "$fd"; then
    local holder
    holder="$(cat "$dir/.orvanta-$kind.owner" 2>/dev/null || true)"
    echo "$me: another run${holder:+ ($holder)} is using $dir for its $what; waiting for it to finish"
    flock "$fd"
    echo "$me: the other run's $what in $dir has finished; going on"
  fi
  echo "$me, process $$" >"$dir/.orvanta-$kind.owner"
}

orv_unlock() {
  local fd
  fd="$(orv_lock_fd "$1")"
  eval "exec $fd>&-"
}
