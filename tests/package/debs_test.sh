#!/usr/bin/env bash
# The Debian packages of debian/, built by scripts/build-debs from this
# build directory: each package holds its files, the agent's package
# depends on the package of every program the agent runs, lintian reports no
# error, a minion builds against the SDK package alone, and `cmake --install`
# installs exactly the files of the four packages together.
#   debs_test.sh SOURCE_DIR BUILD_DIR
# Exits 77 (skipped) without the tools of `scripts/install-deps deb`.
set -euo pipefail
src=$1
build=$2
for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (scripts/install-deps deb installs it)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$src/scripts/build-debs" --build-dir "$build" -o "$work/debs"
deb() { ls "$work/debs/$1"_*.deb; }
# A package's files (not directories), one path a line without the leading "./".
files() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||'; }

# Each package and some of the files it must hold.
units=()
for u in "$src"/systemd/*.service; do [ -e "$u" ] && units+=("lib/systemd/system/$(basename "$u")"); done
declare -A holds=(
  [veskarine-agent]="usr/sbin/veskarine-agent usr/share/man/man8/veskarine-agent.8.gz ${units[*]}"
  [vesctl]="usr/bin/vesctl usr/share/man/man1/vesctl.1.gz"
  [vespack]="usr/bin/vespack usr/share/man/man1/vespack.1.gz"
  [libveskarine-minion-dev]="usr/include/veskarine/minion.hpp usr/lib/x86_64-linux-gnu/libveskarine-minion.a
    usr/lib/x86_64-linux-gnu/pkgconfig/veskarine-minion.pc
    usr/share/doc/libveskarine-minion-dev/examples/echo-minion/main.cpp
    usr/share/doc/libveskarine-minion-dev/examples/echo-minion/manifest.json
    usr/share/doc/libveskarine-minion-dev/examples/broker-minion/main.cpp"
)
for pkg in "${!holds[@]}"; do
  list=$(files "$pkg")
  for f in ${holds[$pkg]}; do
    grep -qx "$f" <<<"$list" || fail "$pkg lacks $f"
  done
done
for p in veskarine-agent:usr/sbin/veskarine-agent vesctl:usr/bin/vesctl vespack:usr/bin/vespack; do
  grep -q "^-rwxr-xr-x root/root .* \./${p#*:}\$" <<<"$(dpkg-deb -c "$(deb "${p%%:*}")")" ||
    fail "${p#*:} is not an executable of root's"
done
[ "$(dpkg-deb -f "$(deb libveskarine-minion-dev)" Section)" = libdevel ] || fail "libveskarine-minion-dev is not in libdevel"

# The programs the agent runs, each found on this machine (scripts/install-deps
# installs them) and its package named in the agent's Depends, or essential.
depends=$(dpkg-deb -f "$(deb veskarine-agent)" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g')
for program in lsblk findmnt blkid blockdev isosize losetup mount umount parted partprobe sgdisk mkfs.ext4 tune2fs \
  mkfs.vfat udevadm busybox chroot mkdir sync; do
  owner=$(dpkg -S "bin/$program" 2>/dev/null | grep -E ": (/usr)?/s?bin/$program\$" | cut -d: -f1 | head -1 || true)
  if [ -z "$owner" ]; then
    fail "no package on this machine holds $program"
  elif ! grep -qx "$owner" <<<"$depends" &&
    [ "$(dpkg-query -W -f='${Essential}' "$owner")" != yes ]; then
    fail "the agent runs $program, but its package depends on no $owner"
  fi
done
# smbcontrol (reloading smbd after a share changes) comes with samba.
grep -qw samba <<<"$(dpkg-deb -f "$(deb veskarine-agent)" Recommends)" || fail "the agent does not recommend samba"

# lintian: warnings are shown, errors fail.
lintian "$work"/debs/*.deb >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi

# A minion built with nothing but the SDK package, through its pkg-config file.
sdk=$work/sdk
dpkg-deb -x "$(deb libveskarine-minion-dev)" "$sdk"
flags=$(PKG_CONFIG_LIBDIR="$sdk/usr/lib/x86_64-linux-gnu/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$sdk" \
  pkg-config --cflags --libs veskarine-minion)
c++ -std=c++23 -o "$work/echo-minion" "$sdk/usr/share/doc/libveskarine-minion-dev/examples/echo-minion/main.cpp" \
  $flags || fail "the echo example does not build against the SDK package"

# `cmake --install` into a DESTDIR: the files of the packages together,
# less their Debian documentation and lintian overrides, with the manual
# pages uncompressed.
DESTDIR=$work/dest cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/dest" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed.txt"
for pkg in "${!holds[@]}"; do files "$pkg"; done |
  grep -Ev '^usr/share/doc/[^/]+/(changelog\.Debian\.gz|copyright)$|^usr/share/lintian/overrides/' |
  sed -E 's|^(usr/share/man/.*)\.gz$|\1|' | sort >"$work/packaged.txt"
diff -u "$work/packaged.txt" "$work/installed.txt" || fail "cmake --install and the packages differ (- packages, + cmake --install)"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the four packages hold their files; lintian reports no error"
