#!/bin/sh
# Installs, from Debian's archive, whatever the build and the tests need and
# this machine lacks. Safe to run again: it does nothing when all is there.
# Safe to run side by side with another set-up or the owner's apt: it waits
# for the package manager's locks.
set -eu

build="cmake ninja-build g++ make pkg-config qt6-base-dev qt6-base-private-dev
  qt6-qpa-plugins libxcb1-dev libwayland-dev libwayland-bin wayland-protocols
  qt6-wayland libgl-dev libdbus-1-dev fonts-dejavu-core"
# The desktops' compositors the window is tried under, XWayland (a GNOME
# Wayland session's X server), and wmctrl, which asks a window manager what
# a user would (maximize, fullscreen).
desktops="xfwm4 mutter xwayland kwin-x11 kwin-wayland kwin-style-breeze wmctrl"
# locales: the sources the translation tests build their own German and
# Spanish locales from (the machine's locales stay as they are).
test="clang-format xvfb xauth xdotool x11-utils xclip dbus-x11
  at-spi2-core python3-pyatspi python3-xlib valgrind procps psmisc sudo curl
  imagemagick weston qt6-gtk-platformtheme libgtk-3-0 qt6-translations-l10n
  locales $desktops"
# Only for the end-to-end container, which runs these services itself.
# The screen reader case's orca, speech-dispatcher, espeak-ng and
# pulseaudio are never installed here: that case puts them into its own
# throwaway root.
e2e="nginx dbus systemd systemd-container util-linux iproute2 polkitd"
# What `make package` needs beyond the build, then what checks the package.
package="dpkg-dev file"
package_checks="desktop-file-utils appstream lintian fakeroot man-db
  libgtk-3-bin devscripts"
bench="libx11-dev hyperfine strace linux-perf"
# Packages whose installation starts a service: they go in an apt step of
# their own, behind a policy-rc.d that forbids it, and whatever that step
# enables at boot is disabled again. This machine never runs them.
services="nginx dbus polkitd"

wanted="$build"
case "${1:-build}" in
  build) ;;
  test) wanted="$build $test $e2e $package $package_checks" ;;
  package) wanted="$build $package" ;;
  bench) wanted="$build $test $bench" ;;
  *) echo "usage: $0 [build|test|package|bench]" >&2; exit 2 ;;
esac

missing=""
missing_services=""
for p in $wanted; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' &&
    continue
  case " $services " in
    *" $p "*) missing_services="$missing_services $p" ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing$missing_services" ] && exit 0

as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo

# The locks apt and dpkg hold while they work, where apt's settings put them.
lists="" status="" archives=""
eval "$(apt-config shell lists Dir::State::lists/d status Dir::State::status/f \
  archives Dir::Cache::archives/d)"
locks="${lists}lock ${status%/*}/lock-frontend ${status%/*}/lock ${archives}lock"
lock_seconds=3600

# Prints the first of those locks that a process holds. /proc/locks lists
# every fcntl lock by device (major:minor, hex) and inode.
held_lock() {
  for file in $locks; do
    id=$(stat -L -c '%d %i' "$file" 2>/dev/null) || continue
    dev=${id% *}
    key=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) \
      $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "${id#* }")
    if grep -q " $key " /proc/locks; then
      echo "$file is locked"
      return 0
    fi
  done
  return 1
}

# Set-ups of this project also take turns on dpkg's folder with flock(1),
# which apt does not use: so the second one's update cannot start in the
# instant between the first one's lock check and its lock.
turns=${status%/*}
busy() {
  held_lock || { flock -n -o "$turns" true || echo "another set-up is running"; }
}

# apt-get once no other package manager is at work, saying so once if it
# waits. apt's own timeout covers dpkg's locks taken in between.
apt_get() {
  waited=0
  while why=$(busy) && [ -n "$why" ] && [ "$waited" -lt "$lock_seconds" ]; do
    [ "$waited" -gt 0 ] ||
      echo "install-deps: waiting for another package manager to finish ($why)" >&2
    sleep 1
    waited=$((waited + 1))
  done
  flock -o -w "$lock_seconds" "$turns" $as_root apt-get -o "DPkg::Lock::Timeout=$lock_seconds" "$@"
}

export DEBIAN_FRONTEND=noninteractive
apt_install() { apt_get install -y -q --no-install-recommends "$@"; }
# An update gives up at once on a lock that another program's update took
# after the wait (apt's timeout covers only dpkg's locks): then it waits again.
tries=3
until apt_get update -q; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] && held_lock >/dev/null || exit 1
done
# shellcheck disable=SC2086
[ -z "$missing" ] || apt_install $missing
[ -n "$missing_services" ] || exit 0

# A policy-rc.d that answers 101 keeps the services stopped. Only ours is
# removed afterwards, also when Ctrl-C, a hang-up or kill ends the script
# (a signal bypasses the EXIT trap): left behind, it would stop every
# service on this machine from starting.
policy=/usr/sbin/policy-rc.d
ours=""
cleanup() {
  if [ -n "$ours" ]; then
    $as_root rm -f "$policy"
    ours=""
  fi
}
trap cleanup EXIT
for sig in INT TERM HUP; do
  trap "cleanup; trap - $sig; kill -$sig \$\$" "$sig"
done
if [ ! -e "$policy" ]; then
  ours=1
  printf '#!/bin/sh\nexit 101\n' | $as_root tee "$policy" >/dev/null
  $as_root chmod 755 "$policy"
fi

# What starts at boot: systemd's wants links and the SysV start links.
started_at_boot() {
  for link in /etc/systemd/system/*.wants/* /etc/rc[2-5].d/S*; do
    [ -L "$link" ] || continue
    case "$link" in
      */rc?.d/S*) name=${link##*/S??} ;;
      *) name=${link##*/} ;;
    esac
    echo "${name%.service}"
  done | sort -u
}
before=$(started_at_boot)
# shellcheck disable=SC2086
apt_install $missing_services
# systemctl disables a unit's SysV links as well, without a running systemd.
for unit in $(started_at_boot); do
  printf '%s\n' "$before" | grep -qxF "$unit" ||
    $as_root systemctl disable --quiet "$unit"
done
