# The installed system, booted from the internal disk alone: the agent in
# active mode with the default state directory keeps the node's identity
# and manages Samba shares.
lsblk -o NAME,SIZE,TYPE,LABEL,FSTYPE,MOUNTPOINTS
findmnt /mnt/storage || fail "the data partition is not mounted"
[ "$(cat /etc/hostname)" = vk-installed ] || fail "host name $(cat /etc/hostname), not the requested one"
echo "boot entry: $(grep -m 1 -o 'root=[^ ]*' /boot/grub/grub.cfg)"
grep -m 1 -q 'root=UUID=' /boot/grub/grub.cfg || fail "grub.cfg names the root by device, not by UUID"
cat /etc/fstab
startAgent -mode active
# The node offers the test code; vesctl pair asks for it and reads it here.
echo "$PAIRING_CODE" | vesctl pair --id vm-ctl --label VM || fail "pairing failed"
info=$(vesctl info) || fail "system info failed"
echo "VK-NODE-ID $(echo "$info" | jsonString node_id)"
out=$(vesctl call POST /api/v2/shares --data '{"name":"media","read_only":false,"guest_ok":true}') ||
  fail "share creation failed: $out"
echo "$out"
grep -q '^\[media\]' /etc/samba/smb.conf || fail "smb.conf has no [media] section"
testparm -s /etc/samba/smb.conf >/run/testparm.out 2>&1 || { cat /run/testparm.out; fail "testparm refused smb.conf"; }
grep -q '^\[media\]' /run/testparm.out || fail "testparm does not list [media]"
[ -d /mnt/storage/shares/media ] || fail "no share directory"
pass
