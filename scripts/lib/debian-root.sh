# The Debian root a node runs, shared by scripts/build-image (the USB
# stick's live system) and scripts/build-payload (the OS that provisioning
# installs). Sourced, not run. Needs root.
#
#   debian_root_mirror                 the Debian mirror this machine's apt uses
#   debian_root_packages               the package list of the node's root
#   debian_root_make DIR               DIR: a fresh copy of the cached root
#   debian_root_install_agent DIR      the agent (its packages, or the built tree) and its units
#   debian_root_common_setup DIR       what every node needs: mdev, networking, the consoles
#   debian_root_slim DIR               documentation, caches and apt lists removed
#
# The root is made by one `debootstrap --variant=minbase` of bookworm with
# the packages of debian_root_packages, and kept as a tar under
# build/debian-root/ (VK_ROOT_CACHE) named by a digest of the mirror and
# the package list: a second build with the same list unpacks it instead
# (a debootstrap takes minutes, unpacking seconds). Both artifacts use the
# same list, so one run of both debootstraps once.
#
# Expects $src (the repository root) and $build (the build tree, for the
# binaries when there are no packages) to be set by the caller.

debian_root_log() { echo "${VK_LOG_NAME:-debian-root}: $*" >&2; }

debian_root_mirror() {
  local m=
  m=$(sed -n 's/^URIs: *\(http[^ ]*debian\/*\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  [ -n "$m" ] || m=$(sed -n 's/^deb \(http[^ ]*\) bookworm main.*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
  [ -n "$m" ] || m=http://deb.debian.org/debian
  echo "${m%/}"
}

# The agent's own packages, when scripts/build-debs has made them.
# The newest, when build/deb holds several versions.
debian_root_debs() {
  local d
  for d in "$src"/build/deb/veskarine-agent_*.deb; do [ -f "$d" ] && echo "$d"; done | sort -V | tail -n 1
}

# The names a package's Depends field asks for: the first of each set of
# alternatives, without versions.
debian_root_deb_depends() {
  dpkg-deb -f "$1" Depends 2>/dev/null | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/[[:space:]]//g' |
    grep -v '^$' || true
}

debian_root_packages() {
  local p=(
    # the init system, devices, modules, the kernel and its initramfs
    systemd systemd-sysv udev dbus kmod linux-image-amd64 initramfs-tools zstd
    # the live system of the stick (inactive without boot=live)
    live-boot live-boot-initramfs-tools
    # what the agent runs
    util-linux mount parted gdisk e2fsprogs dosfstools busybox samba-common-bin
    grub-efi-amd64-bin grub2-common grub-common
    # the installed system's shares and the tools to check them
    samba smbclient
    # networking and TLS roots
    iproute2 ca-certificates
    # the agent's libraries (the packages' Depends add theirs)
    libboost-json1.81.0 libboost-url1.81.0 libfmt9 libcurl4 libssl3 zlib1g
  )
  local deb
  while read -r deb; do
    [ -n "$deb" ] || continue
    while read -r dep; do
      case $dep in veskarine-* | vesctl | vespack) ;; *) p+=("$dep") ;; esac
    done < <(debian_root_deb_depends "$deb")
  done < <(debian_root_debs)
  printf '%s\n' "${p[@]}" | grep -v '^#' | sort -u | paste -sd, -
}

debian_root_make() {
  local dir=$1 mirror packages key cache tarball tmp t0=$SECONDS
  mirror=$(debian_root_mirror)
  packages=$(debian_root_packages)
  key=$(printf 'bookworm minbase %s %s\n' "$mirror" "$packages" | sha256sum | cut -c1-16)
  cache=${VK_ROOT_CACHE:-$src/build/debian-root}
  tarball=$cache/root-$key.tar
  mkdir -p "$cache"
  if [ ! -f "$tarball" ]; then
    debian_root_log "debootstrap bookworm from $mirror (cache $tarball)"
    tmp=$(mktemp -d "$cache/tmp.XXXXXX")
    if ! debootstrap --variant=minbase --include="$packages" bookworm "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
      tail -n 30 "$tmp/debootstrap.log" >&2
      rm -rf "$tmp"
      return 1
    fi
    rm -f "$tmp"/root/var/cache/apt/archives/*.deb
    tar -C "$tmp/root" --numeric-owner -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    rm -rf "$tmp"
    # Older roots of other package lists are of no further use.
    find "$cache" -maxdepth 1 -name 'root-*.tar' ! -name "root-$key.tar" -delete
    debian_root_log "debootstrap done in $((SECONDS - t0)) s"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -C "$dir" --numeric-owner -xf "$tarball"
  debian_root_log "root ready in $((SECONDS - t0)) s"
}

# Runs a command inside the root with the kernel file systems it expects.
debian_root_chroot() {
  local dir=$1 rc=0
  shift
  mount -t proc proc "$dir/proc"
  mount --bind /dev "$dir/dev"
  mount -t sysfs sysfs "$dir/sys"
  LC_ALL=C DEBIAN_FRONTEND=noninteractive chroot "$dir" "$@" || rc=$?
  umount "$dir/sys" "$dir/dev" "$dir/proc"
  return $rc
}

# The agent: its Debian package when there is one, else the binary of the
# build tree. Its units: those the package installs, else the unit files of
# systemd/ in the tree.
debian_root_install_agent() {
  local dir=$1 debs u
  mapfile -t debs < <(debian_root_debs)
  if [ ${#debs[@]} -gt 0 ]; then
    debian_root_log "agent from ${debs[*]##*/}"
    mkdir -p "$dir/tmp/vk-debs"
    cp "${debs[@]}" "$dir/tmp/vk-debs/"
    debian_root_chroot "$dir" sh -c 'dpkg -i /tmp/vk-debs/*.deb' >&2
    rm -rf "$dir/tmp/vk-debs"
  else
    debian_root_log "agent from $build (no packages in build/deb)"
    install -D -s -m 0755 "$build/veskarine-agent" "$dir/usr/sbin/veskarine-agent"
  fi
  [ -f "$dir/lib/systemd/system/veskarine-agent.service" ] && return
  for u in "$src"/systemd/*.service; do
    [ -f "$u" ] || continue
    install -D -m 0644 "$u" "$dir/lib/systemd/system/$(basename "$u")"
  done
  [ -f "$dir/lib/systemd/system/veskarine-agent.service" ] || debian_root_stopgap_units "$dir"
}

# Units for a tree that has none of its own yet (same names and settings:
# bootstrap by default, /etc/default/veskarine-agent for an installed node).
debian_root_stopgap_units() {
  local dir=$1
  debian_root_log "no unit files in systemd/: stopgap units"
  cat >"$dir/lib/systemd/system/veskarine-vesstate-init.service" <<'EOF'
[Unit]
Description=Veskarine persistent storage (VESSTATE) on the boot stick
ConditionKernelCommandLine=boot=live
Wants=systemd-udev-settle.service modprobe@loop.service
After=systemd-udev-settle.service modprobe@loop.service
Before=veskarine-agent.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/veskarine-agent -mode vesstate-init
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=veskarine-agent.service
EOF
  cat >"$dir/lib/systemd/system/veskarine-agent.service" <<'EOF'
[Unit]
Description=Veskarine node agent
After=network.target

[Service]
Environment=VESKARINE_MODE=bootstrap
Environment=VESKARINE_STATE_DIR=/var/lib/kelvarion-veskarine/agent
EnvironmentFile=-/etc/default/veskarine-agent
ExecStart=/usr/sbin/veskarine-agent $VESKARINE_ARGS
Restart=on-failure
KillMode=mixed
TimeoutStopSec=45s

[Install]
WantedBy=multi-user.target
EOF
}

# Enables units in the root by name; each that exists there.
debian_root_enable() {
  local dir=$1 u
  shift
  for u in "$@"; do
    if [ -f "$dir/lib/systemd/system/$u" ] || [ -f "$dir/etc/systemd/system/$u" ]; then
      systemctl --root="$dir" enable "$u" >/dev/null 2>&1 || { debian_root_log "cannot enable $u"; return 1; }
    fi
  done
}

debian_root_common_setup() {
  local dir=$1
  # The agent runs "mdev -s" after it changes a partition table (Debian's
  # busybox ships only the multi-call binary), with rules that keep the
  # common nodes world-usable.
  ln -sf /bin/busybox "$dir/sbin/mdev"
  install -m 0644 "$src/scripts/lib/mdev.conf" "$dir/etc/mdev.conf"
  # losetup maps partitions; the module is loaded at boot.
  printf 'loop\n' >"$dir/etc/modules-load.d/veskarine.conf"
  # Every wired interface by DHCP.
  mkdir -p "$dir/etc/systemd/network"
  printf '[Match]\nName=en* eth*\n\n[Network]\nDHCP=yes\n' >"$dir/etc/systemd/network/20-wired.network"
  systemctl --root="$dir" enable systemd-networkd.service >/dev/null 2>&1
  # The agent draws its dashboard on tty1 and the first serial port: no
  # login prompts there.
  systemctl --root="$dir" mask getty@tty1.service serial-getty@ttyS0.service >/dev/null 2>&1
  echo veskarine >"$dir/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tveskarine\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  # A machine id of its own at the first boot of each node.
  : >"$dir/etc/machine-id"
  rm -f "$dir/var/lib/dbus/machine-id"
}

debian_root_slim() {
  local dir=$1
  rm -rf "$dir"/usr/share/doc/* "$dir"/usr/share/man/* "$dir"/usr/share/info/* \
    "$dir"/var/cache/apt/* "$dir"/var/lib/apt/lists/* "$dir"/var/log/*.log "$dir"/tmp/* "$dir"/var/tmp/*
  find "$dir/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name 'locale.alias' -exec rm -rf {} + 2>/dev/null || true
}
