#!/bin/sh
# Installs, from Debian's archive, whatever the build and the tests need and
# this machine lacks. Safe to run again: it does nothing when all is there.
set -eu

build="cmake ninja-build g++ make pkg-config qt6-base-dev qt6-base-private-dev
  qt6-qpa-plugins libwayland-dev libwayland-bin wayland-protocols
  qt6-wayland libgl-dev fonts-dejavu-core clang-format"
test="xvfb xauth xdotool x11-utils xclip dbus dbus-x11 at-spi2-core
  python3-pyatspi python3-xlib valgrind procps psmisc sudo curl
  imagemagick weston qt6-gtk-platformtheme libgtk-3-0"
e2e="nginx systemd systemd-container util-linux iproute2"
package="dpkg-dev file desktop-file-utils appstream lintian fakeroot man-db
  libgtk-3-bin"
bench="libx11-dev hyperfine strace linux-perf"

wanted="$build"
case "${1:-build}" in
  build) ;;
  test) wanted="$build $test $e2e $package" ;;
  bench) wanted="$build $test $bench" ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=""
for p in $wanted; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

as_root=""
[ "$(id -u)" -eq 0 ] || as_root=sudo

# nginx's package starts the service at install; a policy-rc.d that answers
# 101 stops that. Only ours is removed afterwards.
policy=/usr/sbin/policy-rc.d
ours=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $as_root tee "$policy" >/dev/null
  $as_root chmod 755 "$policy"
  ours=1
fi
cleanup() { [ -z "$ours" ] || $as_root rm -f "$policy"; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -q
# shellcheck disable=SC2086
$as_root apt-get install -y -q --no-install-recommends $missing
