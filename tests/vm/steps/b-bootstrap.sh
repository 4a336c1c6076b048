# Stick boot in bootstrap mode: the partition is found and mounted, a
# controller pairs, the echo example runs behind the gateway, the kernel
# enforces the minions' memory and process limits, and the storage broker
# mounts a partition of another USB disk read-only for the broker example.
lsblk -o NAME,SIZE,TYPE,RM,TRAN,LABEL,FSTYPE
stickStartup
findmnt /var/lib/kelvarion-veskarine || fail "VESSTATE is not mounted"
# The node offers the test code; vesctl pair asks for it and reads it here.
echo "$PAIRING_CODE" | vesctl pair --id vm-ctl --label VM || fail "pairing failed"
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

# waitFor TEXT SECONDS CMD...: until CMD succeeds, or the step fails.
waitFor() {
  what=$1 left=$2
  shift 2
  until "$@"; do
    left=$((left - 1))
    [ $left -gt 0 ] || fail "$what"
    sleep 1
  done
}
deploymentOf() { vesctl deployments | tr '{' '\n' | grep "\"deployment_id\":\"$1\""; }

# 256 MiB under a 64 MiB limit: killed by the kernel, and reported.
out=$(vesctl install /opt/vk/memory-hog.vkpkg --autostart) || fail "memory hog install failed: $out"
hog=$(echo "$out" | jsonString deployment_id)
hogKilled() { vesctl deployments | grep -q 'killed for exceeding its memory limit'; }
waitFor "the memory hog was not stopped" 60 hogKilled
deploymentOf "$hog"
deploymentOf "$hog" | grep -q '"state":"error"' || fail "memory hog not in state error"
vesctl activity | grep -q '"action":"resource_limit_violation"' || fail "no resource_limit_violation in the activity"

# A fork bomb stops at the group's pids.max, and the node keeps serving.
out=$(vesctl install /opt/vk/fork-bomb.vkpkg --autostart) || fail "fork bomb install failed: $out"
bomb=$(echo "$out" | jsonString deployment_id)
pids=/sys/fs/cgroup/veskarine/$bomb
bombFull() { [ "$(cat "$pids/pids.current" 2>/dev/null)" = 256 ]; }
waitFor "the fork bomb never reached pids.max" 120 bombFull
echo "pids.max $(cat $pids/pids.max) pids.current $(cat $pids/pids.current) events $(cat $pids/pids.events)"
sleep 2
[ "$(cat $pids/pids.current)" -le 256 ] || fail "more than 256 processes"
busybox wget -q -O - "http://127.0.0.1:8090/services/$dep/again" | grep -q again || fail "the echo minion stopped answering"
check "stopping the fork bomb failed" vesctl stop "$bomb"
bombGone() { [ ! -d "$pids" ] || [ "$(cat "$pids/pids.current")" = 0 ]; }
waitFor "the fork bomb's processes outlived its stop" 30 bombGone

# The broker example mounts the other USB disk's partition read-only.
part=$(lsblk -n -l -o PATH,LABEL | awk '$2 == "VKDATA" { print $1 }')
[ -n "$part" ] || fail "no VKDATA partition"
out=$(vesctl install /opt/vk/broker-minion.vkpkg --autostart) || fail "broker install failed: $out"
broker=$(echo "$out" | jsonString deployment_id)
out=$(vesctl op "$broker" block-devices.mount-read-only --data "{\"device\":\"$part\"}") || fail "mount refused: $out"
echo "$out"
root=$(echo "$out" | jsonString root)
[ -n "$root" ] || fail "no mount root in: $out"
findmnt -n -o OPTIONS --target "$root" | grep -q '^ro' || fail "$root is not mounted read-only"
out=$(vesctl op "$broker" read-file --data "{\"path\":\"$root/hello.txt\"}") || fail "read-file failed: $out"
echo "$out" | grep -q 'hello from the data disk' || fail "unexpected file content: $out"
pass
