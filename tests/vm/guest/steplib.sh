# Helpers of the guest's step scripts (sourced by the test node's init).
#   pass              the step succeeded
#   fail TEXT         the step failed, and why; ends the step
#   check TEXT CMD... runs CMD, fails the step with TEXT if it fails
#   startAgent ARGS   starts the agent in the background (log: /run/agent.log)
#   stickStartup      what the stick's start-up runs: vesstate-init (creates
#                     or mounts the persistent partition), then the
#                     bootstrap agent with its state directory there
#   vesctl ARGS       the controller CLI against the local agent
AGENT=/usr/local/bin/veskarine-agent
PAIRING_CODE=246810

pass() {
  echo "VK-RESULT PASS"
  exit 0
}

fail() {
  echo "VK-RESULT FAIL $*"
  if [ -f /run/agent.log ]; then
    echo "--- agent log"
    tail -n 40 /run/agent.log
    echo "--- deployments"
    vesctl deployments 2>&1 | tr '{' '\n' | grep -v '^"configuration"' | cut -c1-400
  fi
  echo "--- kernel log"
  dmesg | tail -n 15
  exit 1
}

check() {
  what=$1
  shift
  "$@" || fail "$what"
}

startAgent() {
  VESKARINE_TEST_PAIRING_CODE=$PAIRING_CODE VESKARINE_MINION_TRUSTED_KEYS=$(cat /opt/vk/dev-signing.key.pub) \
    "$AGENT" "$@" >/run/agent.log 2>&1 &
  AGENT_PID=$!
  i=0
  while ! bash -c "exec 3<>/dev/tcp/127.0.0.1/8080" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 300 ] && fail "the agent did not start listening"
    kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent exited"
    sleep 0.2
  done
}

stickStartup() {
  "$AGENT" -mode vesstate-init >/run/vesstate-init.log 2>&1 || { cat /run/vesstate-init.log; fail "vesstate-init failed"; }
  startAgent -mode bootstrap -state-dir /var/lib/kelvarion-veskarine/agent
}

# The steps read the node's JSON answers: -o json.
vesctl() {
  /usr/local/bin/vesctl --node http://127.0.0.1:8080 --config-dir /root/vesctl -o json "$@"
}

# The value of a top-level string key in a JSON text: jsonString KEY < text
jsonString() {
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | head -n 1
}
