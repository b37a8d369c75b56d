#!/bin/sh
# Installs, from Debian's archive, whatever the build and the tests need and
# this machine lacks. Safe to run again: it does nothing when all is there.
set -eu

build="cmake ninja-build g++ make pkg-config qt6-base-dev qt6-base-private-dev
  qt6-qpa-plugins libwayland-dev libwayland-bin wayland-protocols
  qt6-wayland libgl-dev fonts-dejavu-core"
test="clang-format xvfb xauth xdotool x11-utils xclip dbus dbus-x11
  at-spi2-core python3-pyatspi python3-xlib valgrind procps psmisc sudo curl
  imagemagick weston qt6-gtk-platformtheme libgtk-3-0"
e2e="nginx systemd systemd-container util-linux iproute2 polkitd"
# What `make package` needs beyond the build, then what checks the package.
package="dpkg-dev file"
package_checks="desktop-file-utils appstream lintian fakeroot man-db
  libgtk-3-bin devscripts"
bench="libx11-dev hyperfine strace linux-perf"
# Packages that start a service when installed: they go in an apt step of
# their own, behind a policy-rc.d that forbids it.
services="nginx polkitd"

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

export DEBIAN_FRONTEND=noninteractive
apt_install() { $as_root apt-get install -y -q --no-install-recommends "$@"; }
$as_root apt-get update -q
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
# shellcheck disable=SC2086
apt_install $missing_services
