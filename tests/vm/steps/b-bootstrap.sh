# Stick boot in bootstrap mode: the partition is found and mounted, a
# controller pairs, and the echo example runs behind the gateway.
lsblk -o NAME,SIZE,TYPE,RM,TRAN,LABEL,FSTYPE
stickStartup
findmnt /var/lib/kelvarion-veskarine || fail "VESSTATE is not mounted"
check "pairing failed" vesctl pair --code "$PAIRING_CODE" --id vm-ctl --label VM
info=$(vesctl info) || fail "system info failed"
echo "VK-NODE-ID $(echo "$info" | jsonString node_id)"
out=$(vesctl install /opt/vk/echo-minion.vkpkg --autostart) || fail "install failed: $out"
dep=$(echo "$out" | jsonString deployment_id)
[ -n "$dep" ] || fail "no deployment id in: $out"
answer=$(busybox wget -q -O - "http://127.0.0.1:8090/services/$dep/hello?a=1") || {
  vesctl deployments
  fail "gateway call failed"
}
echo "gateway answered: $answer"
echo "$answer" | grep -q hello || fail "unexpected gateway answer"
pass
