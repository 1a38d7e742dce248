#!/bin/bash
# The node's CPU at the IMU's rate with one subscriber, beside roscpp alone publishing the same
# two topics at 100 Hz, on this machine against a real rosmaster: the node on the in-process bus
# (tests/ros/fake_bus_node: a whole sample set, the magnetic field and a heartbeat every 10 ms;
# its fake IMU's thread is counted apart), then bench/bare_publisher; each with one
# imu_listener, for SECONDS, ROUNDS times in turn. Prints each one's share of a core from the
# scheduler's own counts (/proc/PID/task/*/schedstat). A measurement: it checks nothing.
#   bash bench/publishing_cpu.sh BUILD_DIR [SECONDS [ROUNDS [NODE_BUILD...]]]
# NODE_BUILD: also another build's node (its tests/ros/fake_bus_node), in the same rounds.
set -u
BUILD="$1"
SECONDS_EACH="${2:-20}"
ROUNDS="${3:-2}"
shift 3 2> /dev/null || shift $#
NODE_BUILDS=("$BUILD" "$@")
PORT=11439
export ROS_MASTER_URI=http://127.0.0.1:$PORT ROS_IP=127.0.0.1
ROS_HOME="$(mktemp -d)"
export ROS_HOME
unset ROS_NAMESPACE
rosmaster --core -p $PORT > /dev/null 2>&1 &
master=$!
trap 'kill $master 2>/dev/null; rm -rf "$ROS_HOME"' EXIT
until python3 -c "import xmlrpc.client as x; x.ServerProxy('$ROS_MASTER_URI').getPid('/b')" \
    2> /dev/null; do sleep 0.2; done
rosparam set /tavix_imu/can_device fake0

. "$(dirname "$0")/../tests/vm/cpu.sh"

# run NAME COMMAND...: the publisher with one subscriber; prints its share of a core.
run() {
    local name="$1" pid listener c0 f0 w0 c1 f1 w1
    shift
    "$@" > /dev/null 2>&1 &
    pid=$!
    "$BUILD/tools/imu_listener" --quiet --duration $((SECONDS_EACH + 10)) > /dev/null 2>&1 &
    listener=$!
    sleep 3
    c0=$(cpu_ns $pid)
    f0=$(cpu_ns $pid fake_imu)
    w0=$(date +%s%N)
    sleep "$SECONDS_EACH"
    c1=$(cpu_ns $pid)
    f1=$(cpu_ns $pid fake_imu)
    w1=$(date +%s%N)
    kill -INT $pid $listener 2> /dev/null
    wait $pid $listener 2> /dev/null
    awk -v n="$name" -v c=$((c1 - c0)) -v f=$((f1 - f0)) -v w=$((w1 - w0)) 'BEGIN {
        if (f > 0) printf "%s: %.2f %% of a core (its fake IMU %.2f %%, the rest %.2f %%)\n", n, 100 * c / w, 100 * f / w, 100 * (c - f) / w
        else printf "%s: %.2f %% of a core\n", n, 100 * c / w }'
}

for ((round = 1; round <= ROUNDS; round++)); do
    for node_build in "${NODE_BUILDS[@]}"; do
        run "node (fake bus) of $node_build" "$node_build/tests/ros/fake_bus_node"
    done
    run "bare roscpp publisher" "$BUILD/bench/bare_publisher"
done
