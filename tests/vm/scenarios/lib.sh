# Helpers the scenarios source (busybox sh in the VM). A scenario prints what it
# checked and exits non-zero on the first check that fails.
export CANSDK_CAN1=socketcan:vcan0 CANSDK_CAN2=socketcan:vcan1

fail() {
  echo "FAIL: $*"
  exit 1
}

pass() { echo "ok: $*"; }

# wait_for FILE TEXT [COUNT] [SECONDS]: until FILE has COUNT lines holding TEXT.
wait_for() {
  local file=$1 text=$2 count=${3:-1} tenths=$((${4:-20} * 10))
  while [ "$(grep -c -F -- "$text" "$file" 2>/dev/null || true)" -lt "$count" ]; do
    tenths=$((tenths - 1))
    [ $tenths -gt 0 ] || return 1
    sleep 0.1
  done
}

# same FILE EXPECTED-FILE WHAT: byte for byte, or both shown as characters.
same() {
  if cmp -s "$1" "$2"; then
    pass "$3"
  else
    echo "--- expected"; od -c "$2"
    echo "--- got"; od -c "$1"
    fail "$3"
  fi
}

# The exit code of the background job PID, bounded: 1 after SECONDS.
finish() {
  local pid=$1 tenths=$((${2:-30} * 10))
  while kill -0 "$pid" 2>/dev/null; do
    tenths=$((tenths - 1))
    if [ $tenths -le 0 ]; then
      kill "$pid"
      return 1
    fi
    sleep 0.1
  done
  wait "$pid"
}

