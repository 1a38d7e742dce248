#!/usr/bin/env bash
# The shipped service files under real systemd (scripts/vm-run with VM_SYSTEMD=1): installed as
# the README says, the driver's unit never holds multi-user.target while the adapter is missing,
# starts the node once the adapter appears, survives the adapter unplugged and plugged in again
# with the master untouched, follows the master through a restart, a stop and start, and a kill,
# gets the large receive buffer through the sysctl drop-in; the template serves a second
# interface, with launch arguments from /etc/default/tavix_imu; all of it inside the units'
# sandbox, where a crash still leaves its report, and with the loopback-only drop-in; tmpfiles
# removes old crash reports and the master's and rosout's old logs.
set -u
BUILD="$1"
. "$(dirname "$0")/lib.sh"
export ROS_MASTER_URI=http://localhost:11311

# The guest reads the host's files through 9p, and the host keeps in memory only what was read
# in the last minute or so: the master's first start would read each of its modules from the
# disk within its unit's start limit. What the master runs is read once beforehand, so the
# units' starts measure the units.
warm_from=$SECONDS
$PY -c 'import roslaunch, rosmaster, rosgraph.roslogging, rospkg; rospkg.RosPack().get_path("rosgraph")' || true
cat /usr/lib/rosout/rosout $(ldd /usr/lib/rosout/rosout | awk '$3 ~ /^\// { print $3 }') > /dev/null || true
echo "the master's modules and libraries read beforehand in $((SECONDS - warm_from)) s"

prefix=/opt/tavix_imu
cmake --install "$BUILD" --prefix "$prefix" > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
deploy="$prefix/share/tavix_imu/deploy"
cp "$deploy/roscore.service" "$deploy/rosout.service" "$deploy/tavix_imu.service" "$deploy/tavix_imu@.service" /etc/systemd/system/
cp "$deploy/tavix_imu-tmpfiles.conf" /etc/tmpfiles.d/tavix_imu.conf
cp "$deploy/tavix_imu-sysctl.conf" /etc/sysctl.d/60-tavix_imu.conf
sysctl --system > /dev/null
systemctl daemon-reload
systemctl enable roscore tavix_imu 2> /dev/null

journal() {  # what the units said, when a check failed
    systemctl status --no-pager roscore rosout tavix_imu 'tavix_imu@*' 2>&1 | grep -E '^(●|×|○)|Active:'
    journalctl --no-pager -o short-monotonic -u roscore -u rosout -u tavix_imu -u 'tavix_imu@*' | tail -40
}
# Every wait is bounded, and a unit that failed ends it at once with its status and journal.
unit_failed() {  # unit_failed UNIT: true, after showing why, when UNIT is in the failed state
    [ "$(systemctl is-failed "$1")" = failed ] || return 1
    echo "$1 failed:"
    journal
}
master_answers() {  # master_answers SECONDS: until roscore.service's master answers getPid
    local end=$((SECONDS + $1))
    until $PY -c 'import xmlrpc.client as x; assert x.ServerProxy("http://localhost:11311").getPid("/t")[0] == 1' 2> /dev/null; do
        if [ $SECONDS -ge $end ] || unit_failed roscore; then journal; return 1; fi
        sleep 0.5
    done
}
master_by_hand() {  # master_by_hand PORT: a master outside the units, its PID in $hand_master
    /usr/bin/rosmaster --core -p "$1" > "/tmp/master_$1.log" 2>&1 &
    hand_master=$!
    # Until it answers: then its /run_id, as roscore gives one.
    $PY - "http://localhost:$1" <<'PYEOF' || { echo "the master on port $1 did not answer"; return 1; }
import sys, time, uuid, xmlrpc.client as x
master, end = x.ServerProxy(sys.argv[1]), time.monotonic() + 120
while time.monotonic() < end:
    try:
        master.getPid("/t")
        master.setParam("/t", "/run_id", str(uuid.uuid1()))
        sys.exit(0)
    except OSError:
        time.sleep(0.5)
sys.exit(1)
PYEOF
}
publishes() {  # publishes NODE TOPIC SECONDS: until ROS_MASTER_URI's master lists NODE as TOPIC's publisher
    $PY - "$@" <<'PYEOF' && return 0
import os, sys, time, xmlrpc.client as x
node, topic, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
start = time.monotonic()
while time.monotonic() < start + seconds:
    try:
        code, _, (publishers, _, _) = x.ServerProxy(os.environ["ROS_MASTER_URI"]).getSystemState("/t")
        if any(t == topic and node in nodes for t, nodes in publishers):
            print("%s publishes %s after %.0f s" % (node, topic, time.monotonic() - start))
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.5)
sys.exit(1)
PYEOF
    journal
    return 1
}
imu_flows() {  # imu_flows COUNT SECONDS [ROS ARGUMENTS]: COUNT /imu_data messages arrive in time
    local count="$1" seconds="$2"
    shift 2
    # The client waits for a master without end: bounded here, past its own duration.
    timeout "$((seconds + 60))" "$LISTENER" --count "$count" --duration "$seconds" "$@" > /tmp/listener.log 2>&1
    [ "$(grep -c '^imu ' /tmp/listener.log)" -ge "$count" ] && return 0
    journal
    return 1
}
node_pid() {  # the node of tavix_imu.service, not the template's
    pgrep -f "$prefix/lib/tavix_imu/tavix_imu .*__name:=tavix_imu( |\$)"
}

# --- The boot without the adapter: multi-user.target (the master and the waiting driver) is
# reached, and the driver's unit says what it waits for.
# The guest shares the host's root with the services installed there (a database among them),
# whose start under emulation takes minutes: only the driver's and the master's units stay.
for unit in $(systemctl show -p Wants --value multi-user.target); do
    case "$unit" in roscore.service | tavix_imu.service) ;; *) systemctl mask --runtime "$unit" 2> /dev/null ;; esac
done
reached() {  # reached TARGET: its start job completes, in bounded time
    timeout 240 systemctl start "$1" && return 0
    journal
    return 1
}
no_node() { ! pgrep -f "$prefix/lib/tavix_imu/tavix_imu" > /dev/null; }
check "no adapter: multi-user.target is reached" reached multi-user.target
check "no adapter: the driver's unit is active, waiting" test "$(systemctl is-active tavix_imu)" = active
# The unit is active once its shell is forked: the line follows within moments.
says_it_waits() {
    local end=$((SECONDS + 30))
    until journalctl -o cat -u tavix_imu | grep -qx "Waiting for CAN interface can0"; do
        [ $SECONDS -lt $end ] || { journal; return 1; }
        sleep 0.5
    done
}
check "no adapter: it says so" says_it_waits
check "no adapter: no node yet" no_node
check "roscore: started only once the master answers" master_answers 0
started_in() {  # seconds from the unit's start job to active, as systemd counts them
    local from to
    from="$(systemctl show -p InactiveExitTimestampMonotonic --value "$1")"
    to="$(systemctl show -p ActiveEnterTimestampMonotonic --value "$1")"
    echo "$(((to - from) / 1000000))"
}
echo "roscore.service started in $(started_in roscore) s"
check "rosout: /rosout runs beside the master" publishes /rosout /rosout_agg 90
master_pid="$(systemctl show -p MainPID --value roscore)"

# --- The adapter appears: the waiting unit starts the node.
bus_up can0
"$SIM" --interface can0 > /tmp/sim.log 2>&1 &
sim=$!
check "adapter added: the driver publishes /imu_data" publishes /tavix_imu /imu_data 90
check "/imu_data flows" imu_flows 50 30
node_pid="$(node_pid)"
timeout 120 $PY "$TOOLS/diagnostics_listener.py" 3 > /tmp/diag.log 2>&1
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
check "adapter back: the same node" test "$(node_pid)" = "$node_pid"
check "adapter back: the master untouched" test "$(systemctl show -p MainPID --value roscore)" = "$master_pid"

# --- The master restarted, stopped and started, killed: a new master knows nothing of the
# node's registrations, and the running node gives them to it in place: a new subscriber gets
# /imu_data from the same node, and no crash report is left. Counted from the moment the new
# master answers (its own start takes half a minute in this emulated guest): within 60 s on a
# healthy guest (the node asks once a second; the rest is the subscriber's Python start). A
# guest starved of its CPU by the host (the probe's figure) takes longer: the driver must still
# follow, and the time is reported beside the figure.
FOLLOWS_WITHIN_S=60
state=/var/lib/private/tavix_imu
reports_count() { ls "$state"/report-*.toml 2> /dev/null | wc -l; }
registered_again_count() { journalctl -o cat -u tavix_imu | grep -c "Registered again with the ROS master at "; }
follows_master() {  # follows_master HOW...: after HOW, a new subscriber gets /imu_data from the same node
    local node master end from took reports registered
    node="$(node_pid)"
    [ -n "$node" ] || { echo "no node of tavix_imu.service"; return 1; }
    reports="$(reports_count)"
    registered="$(registered_again_count)"
    master="$(systemctl show -p MainPID --value roscore)"
    probe_start chrt -f 50  # the host's starving of the guest, not the guest's own Python starts
    "$@"
    # A new master process, ready (the unit is active once its master answers).
    end=$((SECONDS + 240))
    until [ "$(systemctl show -p MainPID --value roscore)" != "$master" ] &&
          [ "$(systemctl is-active roscore)" = active ]; do
        if [ $SECONDS -ge $end ] || unit_failed roscore; then probe_stop; journal; return 1; fi
        sleep 0.5
    done
    from=$SECONDS
    imu_flows 20 240 || { probe_stop; return 1; }
    took=$((SECONDS - from))
    echo "/imu_data from the node $took s after the master answered; $(probe_stop)"
    [ "$(node_pid)" = "$node" ] || { echo "another node: $(node_pid), not $node"; return 1; }
    [ "$(reports_count)" = "$reports" ] || { echo "a crash report: $(ls "$state")"; return 1; }
    [ "$(registered_again_count)" -gt "$registered" ] ||
        { echo "the node did not say it registered again"; return 1; }
    [ "$took" -le "$FOLLOWS_WITHIN_S" ] || guest_starved
}
stop_and_start_roscore() { systemctl stop roscore && systemctl start --no-block roscore; }
check "master restarted: the same driver follows" follows_master systemctl restart --no-block roscore
check "master stopped and started: the same driver follows" follows_master stop_and_start_roscore
check "master killed: restarted by systemd, the same driver follows" \
    follows_master sh -c 'kill -9 "$(systemctl show -p MainPID --value roscore)"'
# The local master killed and started by hand, outside the units (roscore.service stopped; the
# driver is no part of it), then roscore.service again: the same driver follows both.
follows_hand_master() {
    local node reports registered from
    node="$(node_pid)"
    [ -n "$node" ] || { echo "no node of tavix_imu.service"; return 1; }
    reports="$(reports_count)"
    registered="$(registered_again_count)"
    systemctl stop roscore
    from=$SECONDS
    # Whatever fails, the unit's master is back for the cases after.
    if ! { master_by_hand 11311 && imu_flows 20 240; }; then
        kill -9 "$hand_master" 2> /dev/null
        systemctl start --no-block roscore
        master_answers 240
        return 1
    fi
    echo "/imu_data through the master started by hand $((SECONDS - from)) s after its start"
    kill -9 "$hand_master"
    wait "$hand_master" 2> /dev/null
    systemctl start --no-block roscore
    master_answers 240 || return 1
    imu_flows 20 240 || return 1
    [ "$(node_pid)" = "$node" ] || { echo "another node: $(node_pid), not $node"; return 1; }
    [ "$(reports_count)" = "$reports" ] || { echo "a crash report: $(ls "$state")"; return 1; }
    [ "$(registered_again_count)" -ge "$((registered + 2))" ] ||
        { echo "the node did not say it registered again with both"; return 1; }
}
check "master killed and started by hand, then the unit again: the same driver follows" \
    follows_hand_master

# --- The template on a second interface, with launch arguments from /etc/default/tavix_imu.
bus_up can1
"$SIM" --interface can1 > /tmp/sim1.log 2>&1 &
sim1=$!
echo 'TAVIX_IMU_ARGS="magnetic_field_to_tesla:=1e-6 magnetic_field_stddev:=1e-7"' > /etc/default/tavix_imu
systemctl start tavix_imu@can1
# Its roslaunch's Python start is CPU-bound in this emulated guest and here runs beside a
# publishing node and two simulators: 37 s for the first driver alone, 61 s and over 90 s here.
check "template: /tavix_imu_can1 publishes /can1/imu_data" publishes /tavix_imu_can1 /can1/imu_data 240
check "template: its messages arrive" \
    imu_flows 200 30 /imu_data:=/can1/imu_data /magnetic_field:=/can1/magnetic_field
check "template: the launch arguments of /etc/default/tavix_imu reach the node" sh -c \
    'journalctl -o cat -u tavix_imu@can1 | grep -q "magnetic_field_to_tesla: 1e-06, magnetic_field_stddev: 1e-07 }"'
# The simulator's field (100, -200, 300) at scale 0.5, in microtesla.
field_in_tesla() {
    $PY - /tmp/listener.log <<'PYEOF'
import sys
fields = [l.split() for l in open(sys.argv[1]) if l.startswith("field ")]
assert fields, "no /can1/magnetic_field message"
for f in fields:
    assert [float(v) for v in f[4:7]] == [50 * 1e-6, -100 * 1e-6, 150 * 1e-6], f
    assert float(f[7]) == 1e-7 * 1e-7 and f[-1] == "frame=imu_frame", f
PYEOF
}
check "template: /can1/magnetic_field in tesla, stamped, in the IMU's frame" field_in_tesla

# --- A crash under the sandbox still leaves its report in the state folder, for the service's
# user alone (UMask=0077).
echo 'TAVIX_IMU_ARGS="orientation_stddev:=-1"' > /etc/default/tavix_imu
systemctl restart tavix_imu
crash_report() {  # until a report of the refused parameter is there
    local end=$((SECONDS + 120)) report
    while [ $SECONDS -lt $end ]; do
        report="$(grep -l "orientation_stddev must be" "$state"/report-*.toml 2> /dev/null | head -n 1)"
        if [ -n "$report" ]; then
            [ "$(stat -c %a "$report")" = 600 ] && return 0
            echo "$report: mode $(stat -c %a "$report")"
            return 1
        fi
        sleep 1
    done
    journal
    return 1
}
check "sandboxed: a crash of the node writes its report into the state folder" crash_report
rm /etc/default/tavix_imu

# --- The loopback-only drop-in on the driver: it reaches loopback addresses only, and a local
# subscriber still gets /imu_data. Nodes then name themselves by a loopback address.
mkdir -p /etc/systemd/system/tavix_imu.service.d
cp "$deploy/tavix_imu-loopback.conf" /etc/systemd/system/tavix_imu.service.d/loopback.conf
echo ROS_HOSTNAME=localhost > /etc/default/tavix_imu
systemctl daemon-reload
systemctl restart tavix_imu
check "loopback only: the drop-in is in force" \
    sh -c 'systemctl show -p IPAddressDeny --value tavix_imu | grep -q .'
check "loopback only: a local subscriber gets /imu_data" imu_flows 20 90
rm -r /etc/systemd/system/tavix_imu.service.d /etc/default/tavix_imu
systemctl daemon-reload

# --- A master elsewhere: one started outside the units (rosmaster and rosout by hand, on another
# port, given its /run_id as roscore would), roscore.service disabled and stopped, the
# environment file pointing the driver there. The driver says it waits for that master, then
# publishes there; no local master or rosout unit starts beside it, so the other master's
# /rosout keeps its one registration.
other=http://localhost:11411
systemctl disable --now roscore 2> /dev/null  # rosout stops with it
systemctl stop tavix_imu tavix_imu@can1
echo "ROS_MASTER_URI=$other" > /etc/default/tavix_imu
systemctl start tavix_imu
says_it_waits_for_master() {
    local end=$((SECONDS + 60))
    until journalctl -o cat -u tavix_imu | grep -q "^waiting for the ROS master at $other\$"; do
        if [ $SECONDS -ge $end ] || unit_failed tavix_imu; then journal; return 1; fi
        sleep 1
    done
}
check "master elsewhere: the driver says it waits for it" says_it_waits_for_master
start_other_master() {
    master_by_hand 11411 || return 1
    other_master=$hand_master
}
start_other_master
ROS_MASTER_URI=$other ROS_LOG_DIR=/tmp /usr/lib/rosout/rosout __name:=rosout > /tmp/other_rosout.log 2>&1 &
other_rosout=$!
rosout_uri() {  # rosout_uri SECONDS: until the other master knows /rosout, its address
    $PY - "$other" "$1" <<'PYEOF'
import sys, time, xmlrpc.client as x
master, end = x.ServerProxy(sys.argv[1]), time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        code, _, uri = master.lookupNode("/t", "/rosout")
        if code == 1:
            print(uri)
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.5)
sys.exit(1)
PYEOF
}
first_rosout="$(rosout_uri 120)"
with_other_master() { (export ROS_MASTER_URI="$other"; "$@"); }
check "master elsewhere: the driver publishes there" with_other_master publishes /tavix_imu /imu_data 240
check "master elsewhere: a subscriber there gets /imu_data" with_other_master imu_flows 20 60
check "master elsewhere: no local master or rosout unit started" \
    sh -c '[ "$(systemctl is-active roscore)" != active ] && [ "$(systemctl is-active rosout)" != active ]'
same_rosout() {  # the hand-started /rosout still runs and is the one the master knows
    kill -0 "$other_rosout" && [ -n "$first_rosout" ] && [ "$(rosout_uri 5)" = "$first_rosout" ]
}
check "master elsewhere: its /rosout keeps its one registration" same_rosout
# That master killed and started again by hand, outside any unit: the same driver publishes
# there again, with no crash report.
other_restarted() {
    local node reports from took
    node="$(node_pid)"
    [ -n "$node" ] || { echo "no node of tavix_imu.service"; return 1; }
    reports="$(reports_count)"
    kill -9 "$other_master"
    wait "$other_master" 2> /dev/null
    start_other_master || return 1
    from=$SECONDS
    with_other_master publishes /tavix_imu /imu_data 240 || return 1
    with_other_master imu_flows 20 60 || return 1
    took=$((SECONDS - from))
    echo "/imu_data on the master elsewhere $took s after it answered again"
    [ "$(node_pid)" = "$node" ] || { echo "another node: $(node_pid), not $node"; return 1; }
    [ "$(reports_count)" = "$reports" ] || { echo "a crash report: $(ls "$state")"; return 1; }
    [ "$took" -le "$FOLLOWS_WITHIN_S" ]
}
check "master elsewhere restarted: the same driver publishes there again" other_restarted
systemctl stop tavix_imu
kill "$other_rosout" "$other_master" 2> /dev/null
rm /etc/default/tavix_imu
kill "$sim" "$sim1" 2> /dev/null
[ "$failed" -eq 0 ] || journal

# --- Reports older than 7 days go; the clock is moved on, as nothing else can age a file's ctime.
systemctl stop tavix_imu tavix_imu@can1
check "the state folder is the private one" test -d "$state"
touch "$state/report-old.toml"
for unit in roscore rosout; do touch "/var/lib/private/$unit/old.log"; done
date -s "@$(( $(date +%s) + 8 * 86400 ))" > /dev/null
touch "$state/report-new.toml"
systemd-tmpfiles --clean /etc/tmpfiles.d/tavix_imu.conf
check "tmpfiles: a report 8 days old is removed" test ! -e "$state/report-old.toml"
check "tmpfiles: a new report stays" test -e "$state/report-new.toml"
for unit in roscore rosout; do
    check "tmpfiles: a log of $unit's 8 days old is removed" test ! -e "/var/lib/private/$unit/old.log"
done

finish
