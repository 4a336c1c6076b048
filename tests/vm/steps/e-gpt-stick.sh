# First boot of a GPT stick larger than its image: the backup header is
# moved to the end before the persistent partition is added.
sgdisk -v "$(lsblk -n -o PKNAME "$(findmnt -n -o SOURCE /)")" 2>&1 | head -n 5
"$AGENT" -mode vesstate-init
rc=$?
[ $rc -eq 0 ] || fail "vesstate-init exited with status $rc"
udevadm settle --timeout=60
lsblk -o NAME,SIZE,TYPE,PTTYPE,LABEL,FSTYPE,MOUNTPOINTS
lsblk -n -o LABEL | grep -qx VESSTATE || fail "lsblk lists no VESSTATE partition"
findmnt /var/lib/kelvarion-veskarine || fail "VESSTATE is not mounted"
stick=/dev/$(lsblk -n -o PKNAME "$(findmnt -n -o SOURCE /)")
sgdisk -v "$stick" | grep -q "No problems found" || fail "sgdisk finds problems on $stick"
pass
