#!/bin/bash
# The whole driver on a virtual CAN bus in the guest: a real ROS master, the simulated IMU,
# the node binary, a subscriber and candump, checked from outside the node.
#   bash tests/vm/end_to_end.sh BUILD_DIR     (inside scripts/vm-run)
set -u
BUILD="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/lib.sh"

# The values of every message are checked always; a message lost on the way only when the probe
# running beside says the guest kept time.
imu_values() {  # LISTENER_LOG RATE [short]
    local status
    $PY "$HERE/check_imu_values.py" "$@"
    status=$?
    probe_stop
    if [ "$status" = 3 ] && guest_starved; then return 0; fi
    return "$status"
}

# The sizes of the node's stdout and stderr files, and what it printed after them.
output_sizes() { echo "$(stat -c %s /tmp/node.out) $(stat -c %s /tmp/node.err)"; }
printed_since() {  # SIZES
    local sizes
    read -r -a sizes <<< "$1"
    tail -c "+$((sizes[0] + 1))" /tmp/node.out
    tail -c "+$((sizes[1] + 1))" /tmp/node.err
}
# Nothing at all, or a failure that names what was printed.
nothing_printed_since() {  # SIZES
    local extra
    extra="$(printed_since "$1")"
    [ -z "$extra" ] && return 0
    echo "printed after the count: $extra"
    return 1
}

bus_up vcan0 && bus_up vcan1 || { echo "no vcan"; exit 1; }
start_master || exit 1

# --- Discovery with automatic IDs, the state command and the settings on the bus, data.
set_params can_device=vcan0
candump -L vcan0 > /tmp/candump.log &
dump=$!
probe_start
"$LISTENER" --duration 8 > /tmp/listener.log 2>&1 &
listener=$!
start_node
sleep 1
# The simulator outlives the node, however slow a busy guest makes the checks before the stop:
# its end would be a silence the node reports.
"$SIM" --interface vcan0 --duration 600 > /tmp/sim.log 2>&1 &
sim=$!
wait_for /tmp/node.out "Device online" 60
wait "$listener"
check "discovery finds the IMU by its heartbeat" grep -q "]: Found IMU device,Model-number:1-1$" /tmp/node.out
check "receive-only line follows" grep -q "]: Currently only receiving can messages from IMU devices:1-1$" /tmp/node.out
check "device online" grep -q "]: Device online$" /tmp/node.out
check "state command on the bus while status 0" grep -q " 0B010103#0B010101$" /tmp/candump.log
for code in 11 12 13 14; do
    check "setting 0x$code sent once with the period" test "$(grep -c " 0B0101$code#0A$" /tmp/candump.log)" = 1
done
check "the IMU got the four settings" test "$(grep -c "imu_sim: setting 0x1[1-4] = 10" /tmp/sim.log)" = 4
check "/imu_data carries what the IMU sent" imu_values /tmp/listener.log 100
check "/magnetic_data is the scaled field" grep -q "^mag 50 -100 150$" /tmp/listener.log
sizes_before="$(output_sizes)"
stop_pid "$NODE_PID" INT
check "SIGINT while publishing ends with 255" test $? = 255
check "nothing printed on the way out" nothing_printed_since "$sizes_before"
kill "$dump" "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- Fixed IDs, a second IMU and junk on the bus: the filter keeps exactly IMU 2-5.
set_params can_device=vcan1 specify_id_type=int:2 specify_id_number=int:5 frame_name=base_imu
"$SIM" --interface vcan1 --type 2 --number 9 --duration 12 > /tmp/sim_other.log 2>&1 &
other=$!
"$SIM" --interface vcan1 --type 2 --number 5 --junk --duration 12 > /tmp/sim.log 2>&1 &
sim=$!
probe_start
"$LISTENER" --duration 6 > /tmp/listener.log 2>&1 &
listener=$!
start_node
wait "$listener"
check "fixed IDs: no discovery" sh -c '! grep -q "Waiting for heartbeat" /tmp/node.out'
check "fixed IDs: the set line" grep -q "]: Set IMU device,Model-number:2-5$" /tmp/node.out
check "fixed IDs: receive-only line" grep -q "]: Currently only receiving can messages from IMU devices:2-5$" /tmp/node.out
check "frame id from the parameter" grep -q "frame=base_imu$" /tmp/listener.log
check "other IMU and junk leave the values alone" imu_values /tmp/listener.log 100
check "the junk included CAN FD frames with the IMU's identifier" grep -q "sending CAN FD junk frames" /tmp/sim.log
stop_pid "$NODE_PID" TERM
check "SIGTERM ends with 255" test $? = 255
check "the other IMU got no state command" sh -c '! grep -q "state command" /tmp/sim_other.log'
kill "$sim" "$other" 2>/dev/null; wait "$sim" "$other" 2>/dev/null

# --- Short payloads of the IMU's own frames: the missing bytes count as zero.
set_params can_device=vcan0
"$SIM" --interface vcan0 --short-payloads --junk --duration 12 > /tmp/sim.log 2>&1 &
sim=$!
probe_start
"$LISTENER" --duration 6 > /tmp/listener.log 2>&1 &
listener=$!
start_node
wait "$listener"
check "short payloads decode with zeros" imu_values /tmp/listener.log 100 short
stop_pid "$NODE_PID" TERM
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- The IMU falls silent and comes back; meanwhile the controller reports bus-off and restarts.
# /diagnostics follows both.
set_params can_device=vcan0
$PY "$TOOLS/diagnostics_listener.py" 40 > /tmp/diag.log 2>&1 &
diag=$!
wait_for /tmp/diag.log "listening" 30
"$SIM" --interface vcan0 --silence 4:4 --duration 14 > /tmp/sim.log 2>&1 &
sim=$!
start_node
wait_for /tmp/sim.log "sending again" 30
wait_for /tmp/node.out "Device online" 30
sleep 2
check "offline after silence" grep -q "]: Device offline$" /tmp/node.err
check "receive warning during silence" grep -q "]: No CAN message for too long, please check the CAN device or network.$" /tmp/node.err
check "online again on return" test "$(grep -c "]: Device online$" /tmp/node.out)" -ge 2
check "settings only once" test "$(grep -c "imu_sim: setting 0x11" /tmp/sim.log)" = 1
cansend vcan0 20000040#0000000000000000  # error frame: bus-off
wait_for /tmp/diag.log "	Bus-off	" 10
active_before=$(grep -c ": CAN bus	0	Error-active	" /tmp/diag.log)
cansend vcan0 20000100#0000000000000000  # error frame: controller restarted
wait_count /tmp/diag.log ": CAN bus	0	Error-active	" $((active_before + 1)) 10
kill "$diag" 2>/dev/null; wait "$diag" 2>/dev/null
check "diagnostics: CAN link OK, ERROR after silence, OK again" $PY "$HERE/check_diagnostics.py" /tmp/diag.log path "CAN link" 0,2,0
check "diagnostics: /imu_data follows the link" $PY "$HERE/check_diagnostics.py" /tmp/diag.log path "/imu_data" 2,0
check "diagnostics: bus-off is an error until the restart" $PY "$HERE/check_diagnostics.py" /tmp/diag.log path "CAN bus" 0,2,0
check "diagnostics: the kernel's drop count is present" $PY "$HERE/check_diagnostics.py" /tmp/diag.log key "CAN link" "Frames dropped by kernel"
check "diagnostics: no controller state on vcan" sh -c '! grep -q "Controller state=" /tmp/diag.log'
check "diagnostics: nothing extra on the console" sh -c '! grep -v -e "]: Device offline$" -e "]: No CAN message for too long" /tmp/node.err | grep -q .'
stop_pid "$NODE_PID" HUP
check "SIGHUP ends with 255" test $? = 255
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- The interface removed and created again, then set down and up, while the IMU talks. The
# simulator ends on its first failed write and is started again once the interface is back.
set_params can_device=vcan0
"$SIM" --interface vcan0 > /tmp/sim.log 2>&1 &
sim=$!
start_node
# The IMU in status 1, so no state command is due: a write while the interface is gone is a crash.
wait_for /tmp/sim.log "setting 0x14" 30
sleep 0.5
ip link del vcan0
wait "$sim" 2>/dev/null
wait_for /tmp/node.err "Device offline" 10
bus_up vcan0
"$SIM" --interface vcan0 > /tmp/sim.log 2>&1 &
sim=$!
wait_for /tmp/sim.log "state command received" 10
check "removed interface: the writer follows the new socket" grep -q "state command received" /tmp/sim.log
"$LISTENER" --count 50 --duration 10 > /tmp/listener.log 2>&1
check "removed interface: online again" test "$(grep -c "]: Device online$" /tmp/node.out)" -ge 2
check "removed interface: /imu_data flows again" test "$(grep -c "^imu " /tmp/listener.log)" -ge 50
sleep 0.5
offline_before=$(grep -c "]: Device offline$" /tmp/node.err)
ip link set vcan0 down
wait "$sim" 2>/dev/null
wait_count /tmp/node.err "Device offline" $((offline_before + 1)) 10
ip link set vcan0 up
"$SIM" --interface vcan0 > /tmp/sim.log 2>&1 &
sim=$!
"$LISTENER" --count 50 --duration 10 > /tmp/listener.log 2>&1
check "interface down and up: online again" test "$(grep -c "]: Device online$" /tmp/node.out)" -ge 3
check "interface down and up: /imu_data flows again" test "$(grep -c "^imu " /tmp/listener.log)" -ge 50
check "interface gone and back: the node is still running" kill -0 "$NODE_PID"
# The error-frame socket was opened again with the data socket: bus-off still reaches
# /diagnostics (and holds until the restart frame).
cansend vcan0 20000040#0000000000000000
$PY "$TOOLS/diagnostics_listener.py" 3 > /tmp/diag.log 2>&1
check "interface gone and back: error frames are read again" grep -q ": CAN bus	2	Bus-off	" /tmp/diag.log
# Down and up at once, as after a bus-off on a real controller: no restart frame, and the bus is
# error-active again.
ip link set vcan0 down && ip link set vcan0 up
$PY "$TOOLS/diagnostics_listener.py" 3 > /tmp/diag.log 2>&1
check "bus-off, then down and up: error-active again" grep -q ": CAN bus	0	Error-active	" /tmp/diag.log
check "bus-off, then down and up: no bus-off left" sh -c '! grep -q ": CAN bus	2	" /tmp/diag.log'
stop_pid "$NODE_PID" TERM
check "interface gone and back: SIGTERM still ends with 255" test $? = 255
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- A transmit queue that takes nothing while the state command is due: supervision is not
# stuck in a write. The queue silences the simulator too, so offline comes from that silence.
"$SIM" --interface vcan0 --stay-in-status-0 > /tmp/sim.log 2>&1 &
sim=$!
start_node
wait_for /tmp/node.out "Device online" 30
wait_for /tmp/sim.log "state command received" 10
tc qdisc add dev vcan0 root pfifo limit 0
wait_for /tmp/node.err "Device offline" 10
check "full transmit queue: offline reported" grep -q "]: Device offline$" /tmp/node.err
tc qdisc del dev vcan0 root
wait_count /tmp/node.out "Device online" 2 10
check "full transmit queue: online again once frames are taken" test "$(grep -c "]: Device online$" /tmp/node.out)" -ge 2
check "full transmit queue: no crash" sh -c '! grep -q "had a problem" /tmp/node.err'
check "full transmit queue: the node is still running" kill -0 "$NODE_PID"
stop_pid "$NODE_PID" TERM
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- Magnetic error codes are logged instead of published.
"$SIM" --interface vcan0 --mag-error 5 --duration 10 > /tmp/sim.log 2>&1 &
sim=$!
"$LISTENER" --duration 5 > /tmp/listener.log 2>&1 &
listener=$!
start_node
wait "$listener"
check "magnetic error logged" grep -q "]: Failed to get magnetic data, error code: 5$" /tmp/node.err
check "no magnetic data while in error" sh -c '! grep -q "^mag " /tmp/listener.log'
stop_pid "$NODE_PID" TERM
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- Chinese console.
set_params can_device=vcan0
"$SIM" --interface vcan0 --duration 10 > /tmp/sim.log 2>&1 &
sim=$!
LANG=zh_CN.UTF-8 start_node
wait_for /tmp/node.out "设备已上线" 40
check "Chinese language line" grep -q "^Setting language to zh-CN because LANG=zh_CN.UTF-8$" /tmp/node.out
check "Chinese start-up" grep -q "^ROS初始化完成。$" /tmp/node.out
check "Chinese found line" grep -q "]: 发现IMU设备,model-number:1-1$" /tmp/node.out
check "Chinese online line" grep -q "]: 设备已上线$" /tmp/node.out || cat /tmp/node.out /tmp/node.err
stop_pid "$NODE_PID" INT
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null

# --- A wrong interface name: the localized crash notice, status 1, a report file.
set_params can_device=nosuchcan0
rm -f "$TMPDIR"/report-*.toml
"$NODE" > /tmp/node.out 2> /tmp/node.err
status=$?
check "wrong interface: status 1" test "$status" = 1
check "wrong interface: the notice" grep -q "^Failed to open CAN device$" /tmp/node.err
report="$(ls "$TMPDIR"/report-*.toml 2>/dev/null | head -n 1)"
check "wrong interface: the report file is named in the notice" grep -qF "The report file is located at \"$report\". " /tmp/node.err
check "wrong interface: the report parses" $PY -c "import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); assert d['cause']=='Failed to open CAN device'" "$report"

# --- Signals at each phase: during ROS start-up, during discovery, while receiving.
set_params can_device=vcan1
for signal in INT TERM HUP; do
    for phase in "ROS initialization started." "Waiting for heartbeat" ; do
        start_node
        wait_for /tmp/node.out "$phase" 30
        stop_pid "$NODE_PID" $signal
        status=$?
        check "SIG$signal at \"$phase\" ends with 255" test "$status" = 255
        check "SIG$signal at \"$phase\" prints nothing" test ! -s /tmp/node.err
    done
done


# --- The master stopped for 30 s under a running node, its subscribers connected: /diagnostics
# keeps its period, /imu_data its rate, no burst of reports when the master answers again, and
# the node runs on. The rate holds only while the guest keeps time (the probe beside).
set_params can_device=vcan0
"$SIM" --interface vcan0 --duration 150 > /tmp/sim.log 2>&1 &
sim=$!
start_node
wait_for /tmp/node.out "Currently only receiving" 60
# Both listeners run until stopped, 8 s after the master answers again.
$PY "$TOOLS/diagnostics_listener.py" 600 > /tmp/diag.log 2>&1 &
diag=$!
"$LISTENER" --arrivals --duration 600 > /tmp/listener.log 2>&1 &
listener=$!
wait_for /tmp/diag.log "listening" 60
wait_subscribed /tavix_imu /imu_data 60 && wait_subscribed /tavix_imu /diagnostics 60 ||
    echo "the subscribers did not connect"
sleep 2
master_pid="$(pgrep -f "rosmaster --core -p 11311" | head -n 1)"
master_answers() {
    timeout 5 $PY -c 'import xmlrpc.client as x; x.ServerProxy("http://127.0.0.1:11311").getPid("/t")' 2> /dev/null
}
probe_start
stopped_at=$(date +%s.%N)
[ -n "$master_pid" ] && kill -STOP "$master_pid"
master_is_stopped() { [ -n "$master_pid" ] && ! master_answers; }
check "master stopped: it answers nothing" master_is_stopped
sleep 25
[ -n "$master_pid" ] && kill -CONT "$master_pid"
resumed_at=$(date +%s.%N)
sleep 8
# The listener prints its last lines on SIGINT; rospy's ends on SIGTERM.
kill -INT "$listener" 2> /dev/null
kill "$diag" 2> /dev/null
wait "$listener" "$diag"
probe_stop > /dev/null
stopped_master() {  # stopped_master WHAT: the figures of the 30 s, each checked
    $PY - "$1" "$stopped_at" "$resumed_at" /tmp/diag.log /tmp/listener.log <<'PYEOF'
import sys
what, stopped, resumed = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
since, reports, arrivals = 0.0, [], []
for line in open(sys.argv[4]):
    f = line.rstrip("\n").split("\t")
    if f[0].startswith("since "):
        since = float(f[0].split()[1])
    elif f[0] == "diag" and f[2] == "tavix_imu: CAN link" and f[4] != "Node starting up":
        reports.append(since + float(f[1]))
arrivals = [float(l.split()[1]) for l in open(sys.argv[5]) if l.startswith("arrival ")]
within = lambda times, a, b: sum(a <= t < b for t in times)
if what == "reports":
    n = within(reports, stopped + 1, resumed - 1)
    print("%d reports in the %.2f s" % (n, resumed - stopped - 2))
    sys.exit(0 if n >= 22 else 3)
if what == "burst":
    after = [t for t in reports if t >= stopped]
    most = max((within(after, t, t + 1) for t in after), default=0)
    print("at most %d reports within a second" % most)
    sys.exit(0 if most <= 3 and after and after[-1] > resumed + 5 else 1)
n, span = within(arrivals, stopped + 1, resumed - 1), resumed - stopped - 2
print("%d /imu_data messages in the %.2f s (%.1f Hz)" % (n, span, n / span))
sys.exit(0 if n >= 0.95 * span * 100 else 3)
PYEOF
}
held() {  # held WHAT: the figure's lower bound holds, or the guest did not keep time
    local status=0
    stopped_master "$1" || status=$?
    [ "$status" = 0 ] || { [ "$status" = 3 ] && guest_starved; }
}
check "master stopped: /diagnostics keeps its period" held reports
check "master stopped: no burst of reports when it answers again" stopped_master burst
check "master stopped: /imu_data at 95 % of its rate or more" held imu
check "master stopped: the node runs on" kill -0 "$NODE_PID"
stop_pid "$NODE_PID" INT
check "master stopped: SIGINT still ends with 255" test $? = 255
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
# --- scripts/run: the driver on a given interface, and the demo.
RUN="$(cd "$HERE/../.." && pwd)/scripts/run"
"$SIM" --interface vcan0 --duration 30 > /tmp/sim.log 2>&1 &
sim=$!
TAVIX_RUN_PREPARED=1 TAVIX_BUILD_DIR="$BUILD" FRAME_NAME=demo_frame "$RUN" vcan0 > /tmp/run.out 2> /tmp/run.err &
run=$!
wait_for /tmp/run.out "Device online" 60
check "scripts/run passes the parameters" grep -q 'Loaded param Params { can_device: "vcan0", frame_name: Some("demo_frame"), specify_id_type: None, specify_id_number: None }' /tmp/run.out
pkill -INT -f "$NODE" 2>/dev/null
wait "$run"
check "scripts/run ends with the node's status" test $? = 255
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
demo_bag=/tmp/demo-output/demo.bag
probe_start chrt -f 50  # the guest's own stalls, for the picture's gaps
DEMO_SECONDS=6 TAVIX_OUTPUT_DIR=/tmp/demo-output TAVIX_BAG="$demo_bag" TAVIX_DEMO_IN_VM=1 \
    TAVIX_RUN_PREPARED=1 TAVIX_BUILD_DIR="$BUILD" "$RUN" > /tmp/demo.out 2>&1
probe_stop > /dev/null
check "the demo shows /imu_data" grep -q "^/imu_data      seq " /tmp/demo.out
# The simulated IMU's heartbeat comes first: the driver never waits for CAN messages before the
# data starts (once the IMU ends, it may).
check "the demo warns of nothing before the IMU's data" \
    awk '/WARN/ { exit 1 } /^\/imu_data / { data = 1; exit 0 } END { exit !data }' /tmp/demo.out
# In the guest the bag is named by the host, once, when it draws it.
check "the demo in the guest leaves the bag's name to the host" sh -c '! grep -q "^run: bag" /tmp/demo.out'

check "the demo shows /magnetic_data" grep -q "^/magnetic_data (50 -100 150)$" /tmp/demo.out
check "the demo reports the rate" grep -q "^run: stats count=" /tmp/demo.out
# The demo's recording: a closed bag that draws, with every message the view saw.
check "the demo recorded a bag in its output folder" test -s "${demo_bag:-/nonexistent}"
"$HERE/../../tools/imu_plot" "${demo_bag:-/nonexistent}" -o /tmp/demo-output/demo.png --summary \
    > /tmp/demo-plot.out 2>&1
viewed=$(sed -n 's/^run: stats count=\([0-9]*\).*/\1/p' /tmp/demo.out)
plotted=$(sed -n 's/^messages=\([0-9]*\) .*/\1/p' /tmp/demo-plot.out)
check "the demo's bag draws" test -s /tmp/demo-output/demo.png
check "the bag holds what the view saw ($plotted messages, the view ${viewed:-?})" \
    test "${plotted:-x}" = "${viewed:-y}" -a "${viewed:-0}" -gt 0
# Stamped on the sets' own arrivals, a demo that lost no set draws no gap; a guest that stood
# still may have kept the simulated IMU from sending some.
demo_without_gaps() { grep -q " gaps=0 " /tmp/demo-plot.out || guest_froze; }
check "the demo's picture shows no gap" demo_without_gaps
TAVIX_OUTPUT_DIR=/tmp/demo-output TAVIX_BAG=/tmp/demo-output/replay.bag TAVIX_DEMO_IN_VM=1 \
    TAVIX_RUN_PREPARED=1 TAVIX_BUILD_DIR="$BUILD" "$RUN" --replay "$HERE/../../examples/sim_capture.log" > /tmp/replay.out 2>&1
check "the replay plays the capture's can0 as vcan0" grep -q "^run: replaying .*sim_capture.log (can0 as vcan0" /tmp/replay.out
check "the replayed IMU is found" grep -q "]: Found IMU device,Model-number:1-1$" /tmp/replay.out
check "the replay shows /imu_data" grep -q "^/imu_data      seq " /tmp/replay.out
check "the replay recorded a bag" test -s /tmp/demo-output/replay.bag

# --- The README's quick start as a robot team follows it, with a virtual can0 and the
# simulated IMU on it standing for the adapter and the IMU. The guest has this machine's
# packages and the suite's build (its install takes the build, into the README's prefix), a
# virtual interface has no bit rate, and the master running here stands for the one roslaunch
# would start (given its /run_id, as roscore would). /imu_data at about 100 Hz; /diagnostics.
$PY - "$HERE/../../README.md" "$BUILD" > /tmp/quick_start.sh <<'PYEOF'
import re, sys
text = open(sys.argv[1]).read()
block = re.search(r"^## Quick start$.*?^```sh$(.*?)^```$", text, re.S | re.M).group(1)
print('sudo() { "$@"; }')
print("export PYTHONUNBUFFERED=1  # rostopic's lines reach the file as they come")
for line in block.strip().splitlines():
    command = line.split("  #")[0].strip()
    if command.startswith("sudo scripts/setup") or command.startswith("cmake -S"):
        continue
    command = command.replace("cmake --install .build",
                              "cmake --install %s --prefix /opt/tavix_imu" % sys.argv[2])
    command = command.replace("ip link set can0 up type can bitrate 1000000 restart-ms 100",
                              "ip link add can0 type vcan && ip link set can0 up")
    if command.startswith("rostopic hz"):
        # Until it has given five rates (roslaunch's start takes half a minute here), then Ctrl-C.
        command = (command + " & hz=$!; for _ in $(seq 600); do "
                   "[ \"$(grep -c '^average rate' /tmp/quick_start.out)\" -ge 5 ] && break; "
                   "sleep 0.5; done; kill -INT $hz; wait $hz")
    print(command)
PYEOF
$PY -c 'import xmlrpc.client as x; x.ServerProxy("http://127.0.0.1:11311").setParam("/t", "/run_id", "quick-start")'
(until ip link show can0 > /dev/null 2>&1; do sleep 0.2; done
 exec "$SIM" --interface can0 --duration 120 > /tmp/quick_sim.log 2>&1) &
quick_sim=$!
timeout 240 bash /tmp/quick_start.sh > /tmp/quick_start.out 2>&1
pkill -INT -f "roslaunch tavix_imu tavix_imu.launch" 2> /dev/null
kill "$quick_sim" 2> /dev/null
wait "$quick_sim" 2> /dev/null
quick_rate() {  # the last rate rostopic hz gave, within 90 to 110 Hz
    local rate
    rate="$(sed -n 's/^average rate: \([0-9.]*\)$/\1/p' /tmp/quick_start.out | tail -n 1)"
    echo "the quick start's /imu_data: ${rate:-no rate} Hz"
    [ -n "$rate" ] && awk -v r="$rate" 'BEGIN { exit !(r >= 90 && r <= 110) }' || { tail -n 30 /tmp/quick_start.out; return 1; }
}
check "the README's quick start: /imu_data at about 100 Hz" quick_rate
check "the README's quick start: /diagnostics" grep -q "tavix_imu: CAN link" /tmp/quick_start.out

finish
