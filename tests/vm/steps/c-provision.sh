# Installs the OS payload onto the internal disk over the WebSocket; the
# node then reboots (which ends this qemu run).
stickStartup
lsblk -o NAME,SIZE,TYPE,RM,TRAN,LABEL
busybox httpd -p 127.0.0.1:8000 -h /opt/vk/payload || fail "httpd did not start"
out=$(vesctl provision --disk "$TARGET_DISK" --image http://127.0.0.1:8000/os.tar.gz --sha256 "$PAYLOAD_SHA256" \
      --hostname vk-installed 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "provision exited with status $rc"
echo "$out" | grep -q "100% complete" || fail "no complete at 100"
echo "VK-PROVISIONED"
# The agent reboots the node 5 s after completion.
sleep 60
fail "the node did not reboot"
