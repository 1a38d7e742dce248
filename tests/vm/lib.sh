# Shared pieces of the VM test scripts: a vcan bus, a ROS master, and check bookkeeping.
# Sourced with the build folder in $BUILD.

PY=/usr/bin/python3
SIM="$BUILD/tools/imu_sim"
NODE="$BUILD/src/tavix_imu"
LISTENER="$BUILD/tools/imu_listener"
PROBE="$BUILD/tests/vm/wakeup_probe"
TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)"
export ROS_MASTER_URI=http://127.0.0.1:11311 ROS_IP=127.0.0.1 ROS_HOME=/tmp/ros
export TMPDIR=/tmp/reports
unset NO_COLOR CLICOLOR CLICOLOR_FORCE ROSCONSOLE_FORMAT
mkdir -p "$TMPDIR" /tmp/ros
# Memory checks sample the node's resident size. With transparent huge pages on "always",
# khugepaged may fold part of a thread stack into a 2 MB page at any moment: a step in the
# samples that is no growth of the node's. Huge pages only where a program asks for them.
echo madvise > /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true

. "$(dirname "${BASH_SOURCE[0]}")/cpu.sh"

passed=0
failed=0

# A check that holds only while the guest keeps time (no message lost between node and
# subscriber, whose queue of 5 a stall of the whole guest overruns; a Python start within its
# time) runs beside the probe: with the guest's wake-ups late by more than GUEST_HEALTHY_P99_MS
# at p99, it reports "guest starved" with the figure instead of failing. Everything else is
# checked always.
GUEST_HEALTHY_P99_MS=5
probe_start() {  # probe_start [PREFIX...]: e.g. chrt -f 50, to measure beside the guest's own load
    "$@" "$PROBE" > /tmp/probe.log 2>&1 &
    probe=$!
}
probe_stop() {  # prints the figure (the late wake-ups stay in the log)
    kill -INT "$probe" 2>/dev/null
    wait "$probe" 2>/dev/null
    head -n 1 /tmp/probe.log
}
guest_starved() {  # true, naming the figure, when the last probe saw the guest starved
    local p99
    p99="$(sed -n 's/.* p99 \([0-9.]*\) ms.*/\1/p' /tmp/probe.log)"
    # No figure: the strict form holds.
    if [ -n "$p99" ] && awk -v p="$p99" -v limit="$GUEST_HEALTHY_P99_MS" 'BEGIN { exit !(p > limit) }'; then
        echo "guest starved: $(head -n 1 /tmp/probe.log)"
        return 0
    fi
    return 1
}
# A wake-up later than GUEST_FROZEN_MS in the last probe: the whole guest stood still for a
# moment (a loaded host does that now and then), and the simulated IMU then sent the sets it
# missed back to back, as no IMU does. True, naming the figure.
GUEST_FROZEN_MS=20
guest_froze() {
    local max
    max="$(sed -n 's/.* max \([0-9.]*\) ms.*/\1/p' /tmp/probe.log)"
    if [ -n "$max" ] && awk -v m="$max" -v limit="$GUEST_FROZEN_MS" 'BEGIN { exit !(m > limit) }'; then
        echo "guest froze: $(head -n 1 /tmp/probe.log)"
        return 0
    fi
    return 1
}
check() {  # check NAME COMMAND...: one line per check, counted
    local name="$1"
    shift
    if "$@"; then
        echo "PASS $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        failed=$((failed + 1))
    fi
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

bus_up() {  # bus_up NAME: a virtual bus that also carries CAN FD frames (as junk)
    ip link add "$1" type vcan && ip link set "$1" mtu 72 && ip link set "$1" up
}

start_master() {
    $PY /usr/bin/rosmaster --core -p 11311 > /tmp/master.log 2>&1 &
    local tries=0
    until $PY -c 'import xmlrpc.client as x; x.ServerProxy("http://127.0.0.1:11311").getPid("/t")' 2>/dev/null; do
        sleep 0.2
        tries=$((tries + 1))
        [ $tries -lt 300 ] || { echo "rosmaster did not start"; return 1; }
    done
}

# set_params NAME=VALUE... (strings unless VALUE is int:N or double:X); clears /tavix_imu first.
set_params() {
    $PY - "$@" <<'PYEOF'
import sys, xmlrpc.client as x
m = x.ServerProxy("http://127.0.0.1:11311")
m.deleteParam("/t", "/tavix_imu")
for a in sys.argv[1:]:
    k, v = a.split("=", 1)
    if v.startswith("int:"):
        v = int(v[4:])
    elif v.startswith("double:"):
        v = float(v[7:])
    m.setParam("/t", "/tavix_imu/" + k, v)
PYEOF
}

# wait_subscribed NODE TOPIC SECONDS: until NODE has a subscriber connected on TOPIC (its bus
# info lists an outbound connection): what is published from then on reaches it.
wait_subscribed() {
    $PY - "$@" <<'PYEOF'
import sys, time, xmlrpc.client as x
node, topic, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
master = x.ServerProxy("http://127.0.0.1:11311")
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        code, _, uri = master.lookupNode("/t", node)
        if code == 1:
            code, _, info = x.ServerProxy(uri).getBusInfo("/t")
            if code == 1 and any(c[2] == "o" and c[4] == topic for c in info):
                sys.exit(0)
    except (OSError, x.Fault):
        pass
    time.sleep(0.2)
sys.exit(1)
PYEOF
}

# wait_for FILE TEXT SECONDS: until TEXT shows in FILE.
wait_for() {
    local end=$((SECONDS + $3))
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.1
    done
}

# wait_count FILE TEXT COUNT SECONDS: until TEXT shows in at least COUNT lines of FILE.
wait_count() {
    local end=$((SECONDS + $4))
    until [ "$(grep -cF -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.1
    done
}

# Starts the node in the background: its pid in NODE_PID, output in /tmp/node.out, .err.
start_node() {
    "$NODE" "$@" > /tmp/node.out 2> /tmp/node.err &
    NODE_PID=$!
}

# stop_pid PID SIGNAL: sends it and gives back the exit status.
stop_pid() {
    kill "-$2" "$1" 2>/dev/null
    wait "$1"
}

# imu_rate_run MODE SECONDS: one run of $NODE (node_with_receive_counts) at the IMU's own rate,
# by a clock of its own: 100.05 sets a second (500 ppm fast), each set's frames spread over
# 4 ms and numbered in every published field; reception stamps, one subscriber (--arrivals
# --stats --numbered), the diagnostics
# listener, candump -ta on the same bus. Leaves /tmp/rate_{sim,listener,diag,candump}.log for
# tests/vm/check_accounting.py. MODE loaded keeps both CPUs busy with
# busy loops. The simulator and the subscriber run under chrt -f 50 in both modes, so that what
# is measured is the node, not a starved sender or a late subscriber.
# imu_rate_run MODE SECONDS SIM_OPTION...: the simulator also takes these (a later --rate wins).
# STAMP_SOURCE, when set, is the node's ~stamp_source instead of reception. LISTENER_CODES: the
# codes whose fields carry the set's number (an IMU sending fewer), for the subscriber's torn
# count. BEFORE_LISTENERS: a command run once the node has started, before anything listens.
imu_rate_run() {
    local mode="$1" seconds="$2" rt=(chrt -f 50) busy=() listener dump diag
    set_params can_device=vcan0 specify_id_type=int:1 specify_id_number=int:1 \
        stamp_source="${STAMP_SOURCE:-reception}" diagnostic_period=double:0.5
    rm -f "$TMPDIR"/report-*.toml
    start_node /tmp/rate_counts
    wait_for /tmp/node.out "Currently only receiving" 60 || { echo "the node did not start"; exit 1; }
    [ -z "${BEFORE_LISTENERS:-}" ] || eval "$BEFORE_LISTENERS"
    if [ "$mode" = loaded ]; then
        for _ in 1 2; do
            (while :; do :; done) &
            busy+=($!)
        done
    fi
    # Both listeners run until stopped, after the last set has been published and counted.
    "${rt[@]}" "$LISTENER" --duration 600 --stats --arrivals --numbered \
        --numbered-codes "${LISTENER_CODES:-B2+B3+B4+B5}" > /tmp/rate_listener.log 2>&1 &
    listener=$!
    $PY "$TOOLS/diagnostics_listener.py" 600 > /tmp/rate_diag.log 2>&1 &
    diag=$!
    candump -ta vcan0 > /tmp/rate_candump.log &
    dump=$!
    wait_for /tmp/rate_diag.log listening 60
    wait_subscribed /tavix_imu /imu_data 60 || echo "the subscriber did not connect"
    # Realtime like the sender: it measures the emulated guest's own wake-ups, not the busy loops.
    probe_start "${rt[@]}"
    "${rt[@]}" "$SIM" --interface vcan0 --rate 100.05 --spread 4 --numbered --duration "$seconds" \
        "${@:3}" > /tmp/rate_sim.log 2>&1
    sleep 3
    probe_stop > /dev/null
    kill -INT $listener
    kill $diag $dump "${busy[@]}" 2>/dev/null
    wait $listener $diag $dump "${busy[@]}" 2>/dev/null
    stop_pid $NODE_PID INT
    echo "-- at the IMU's rate, $mode, $seconds s${3:+, the simulator with ${*:3}}"
    grep stats /tmp/rate_listener.log
    head -n 1 /tmp/probe.log
}
