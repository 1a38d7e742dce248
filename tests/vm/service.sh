#!/usr/bin/env bash
# The shipped service files under real systemd (scripts/vm-run with VM_SYSTEMD=1): installed as
# the README says, the driver's unit is started by the adapter's device unit, survives the
# adapter unplugged and plugged in again with the master untouched, gets the large receive
# buffer through the sysctl drop-in; the template serves a second interface; tmpfiles removes
# old crash reports.
set -u
BUILD="$1"
. "$(dirname "$0")/lib.sh"
export ROS_MASTER_URI=http://localhost:11311

prefix=/opt/tavix_imu
cmake --install "$BUILD" --prefix "$prefix" > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
deploy="$prefix/share/tavix_imu/deploy"
cp "$deploy/roscore.service" "$deploy/tavix_imu.service" "$deploy/tavix_imu@.service" /etc/systemd/system/
cp "$deploy/tavix_imu-tmpfiles.conf" /etc/tmpfiles.d/tavix_imu.conf
cp "$deploy/tavix_imu-sysctl.conf" /etc/sysctl.d/60-tavix_imu.conf
sysctl --system > /dev/null
systemctl daemon-reload
systemctl enable roscore tavix_imu 2> /dev/null

journal() {  # what the units said, when a check failed
    journalctl --no-pager -o cat -u roscore -u tavix_imu -u 'tavix_imu@*' | tail -40
}
active_within() {  # active_within UNIT SECONDS
    local end=$((SECONDS + $2))
    until [ "$(systemctl is-active "$1")" = active ]; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.5
    done
}
publishes() {  # publishes NODE TOPIC SECONDS: until the master lists NODE as TOPIC's publisher
    $PY - "$@" <<'PYEOF'
import sys, time, xmlrpc.client as x
node, topic, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        code, _, (publishers, _, _) = x.ServerProxy("http://localhost:11311").getSystemState("/t")
        if any(t == topic and node in nodes for t, nodes in publishers):
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.5)
sys.exit(1)
PYEOF
}
imu_flows() {  # imu_flows COUNT SECONDS [ROS ARGUMENTS]: COUNT /imu_data messages arrive in time
    local count="$1" seconds="$2"
    shift 2
    "$LISTENER" --count "$count" --duration "$seconds" "$@" > /tmp/listener.log 2>&1
    [ "$(grep -c '^imu ' /tmp/listener.log)" -ge "$count" ]
}

systemctl start roscore
check "roscore: started only once the master answers" \
    $PY -c 'import xmlrpc.client as x; assert x.ServerProxy("http://localhost:11311").getPid("/t")[0] == 1'
master_pid="$(systemctl show -p MainPID --value roscore)"

# --- No adapter yet: nothing has started the driver. The adapter appears: its device unit does.
check "adapter absent: the driver waits" sh -c '[ "$(systemctl is-active tavix_imu)" != active ] || ! pgrep -f "lib/tavix_imu/tavix_imu" > /dev/null'
bus_up can0
check "adapter added: its device unit starts the driver" active_within tavix_imu 30
"$SIM" --interface can0 > /tmp/sim.log 2>&1 &
sim=$!
check "the driver publishes /imu_data" publishes /tavix_imu /imu_data 90
check "/imu_data flows" imu_flows 50 30
node_pid="$(pgrep -f "$prefix/lib/tavix_imu/tavix_imu")"
$PY "$TOOLS/diagnostics_listener.py" 3 > /tmp/diag.log 2>&1
check "the sysctl drop-in gives the unprivileged node its 4 MiB buffer" \
    grep -q 'Receive buffer (bytes)=8388608' /tmp/diag.log

# --- Unplugged and plugged in again: the same service, node and master.
ip link del can0
wait "$sim" 2> /dev/null
sleep 2
check "adapter unplugged: the service keeps running" test "$(systemctl is-active tavix_imu)" = active
bus_up can0
"$SIM" --interface can0 > /tmp/sim.log 2>&1 &
sim=$!
check "adapter back: /imu_data flows again within 10 s" imu_flows 20 10
check "adapter back: the same node" test "$(pgrep -f "$prefix/lib/tavix_imu/tavix_imu")" = "$node_pid"
check "adapter back: the master untouched" test "$(systemctl show -p MainPID --value roscore)" = "$master_pid"

# --- The template on a second interface.
bus_up can1
"$SIM" --interface can1 > /tmp/sim1.log 2>&1 &
sim1=$!
systemctl start tavix_imu@can1
check "template: /tavix_imu_can1 publishes /can1/imu_data" publishes /tavix_imu_can1 /can1/imu_data 90
check "template: its messages arrive" imu_flows 20 20 /imu_data:=/can1/imu_data
kill "$sim" "$sim1" 2> /dev/null
[ "$failed" -eq 0 ] || journal

# --- Reports older than 7 days go; the clock is moved on, as nothing else can age a file's ctime.
systemctl stop tavix_imu tavix_imu@can1
state=/var/lib/private/tavix_imu
check "the state folder is the private one" test -d "$state"
touch "$state/report-old.toml"
date -s "@$(( $(date +%s) + 8 * 86400 ))" > /dev/null
touch "$state/report-new.toml"
systemd-tmpfiles --clean /etc/tmpfiles.d/tavix_imu.conf
check "tmpfiles: a report 8 days old is removed" test ! -e "$state/report-old.toml"
check "tmpfiles: a new report stays" test -e "$state/report-new.toml"

finish
