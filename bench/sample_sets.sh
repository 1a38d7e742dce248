#!/bin/bash
# Sample sets lost, side by side, in one guest boot: for each node build given, the node at the
# IMU's own rate (100 sets a second) for SECONDS, idle and with the guest's CPUs kept busy, with
# one subscriber; prints the accounting of tests/vm/check_accounting.py (sets sent, seen,
# overwritten, lost on the way) and the latency from each set's angular velocity frame, as
# candump stamped it, to the first message that carries it. The simulator and the listeners are
# BUILD's; each node build needs bench/node_with_receive_counts. A measurement: it checks nothing.
#   scripts/vm-run "bash bench/sample_sets.sh $PWD/.build SECONDS NODE_BUILD..."
# MODES (default "idle loaded") picks the runs; SIM_OPTIONS are passed to the simulator, as
#   MODES=idle SIM_OPTIONS="--delay 3" for sets each held back by 0 to 3 ms at random.
set -u
BUILD="$1"
RUN_SECONDS="$2"
shift 2
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/../tests/vm/lib.sh"

ip link show vcan0 > /dev/null 2>&1 || bus_up vcan0 || exit 1
$PY -c 'import xmlrpc.client as x; x.ServerProxy("http://127.0.0.1:11311").getPid("/t")' 2>/dev/null ||
    start_master || exit 1
for node_build in "$@"; do
    NODE="$node_build/bench/node_with_receive_counts"
    for mode in ${MODES:-idle loaded}; do
        echo "== $node_build, $mode${SIM_OPTIONS:+, $SIM_OPTIONS}"
        # shellcheck disable=SC2086 # the options are words
        imu_rate_run "$mode" "$RUN_SECONDS" ${SIM_OPTIONS:-}
        $PY "$HERE/../tests/vm/check_accounting.py" /tmp/rate_sim.log /tmp/rate_listener.log \
            /tmp/rate_diag.log /tmp/rate_candump.log measure /tmp/probe.log
    done
done
