# First boot of the stick: create the persistent partition in its free tail.
"$AGENT" -mode vesstate-init
rc=$?
[ $rc -eq 0 ] || fail "vesstate-init exited with status $rc"
udevadm settle --timeout=60
lsblk -o NAME,SIZE,TYPE,LABEL,FSTYPE,MOUNTPOINTS
lsblk -n -o LABEL | grep -qx VESSTATE || fail "lsblk lists no VESSTATE partition"
findmnt /var/lib/kelvarion-veskarine || fail "VESSTATE is not mounted"
pass
