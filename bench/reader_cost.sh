#!/bin/bash
# What reading the IMU's bus costs, each reader alone on it, in one guest boot: candump, the
# node without a subscriber and the node with one (imu_listener, tcpNoDelay), on a bus paced
# to 1 Mbit/s and on an unpaced flood, REPS times each; then the node at the IMU's own rate
# (100 measurement sets per second). Prints one line per run and the ranges. A measurement,
# not a test: it checks nothing.
#   scripts/vm-run "bash bench/reader_cost.sh $PWD/.build [SECONDS [REPS [NODE_BUILD]]]"
# NODE_BUILD runs another build's node with this build's simulator and listener. Several runs
# may follow each other in one guest boot: the bus and the master are set up once.
set -u
BUILD="$1"
SECONDS_PER_RUN="${2:-15}"
REPS="${3:-3}"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/../tests/vm/lib.sh"
NODE="${4:-$BUILD}/bench/node_with_receive_counts"
echo "== reader cost of $NODE"
COUNTS=/tmp/receive_counts

# Times the named thread was woken (it slept and was scheduled again).
wakeups() {
    local t
    for t in /proc/$1/task/*; do
        if [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ]; then
            awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status"
            return
        fi
    done
    echo 0
}
tx() { cat /sys/class/net/vcan0/statistics/tx_packets; }

ip link show vcan0 > /dev/null 2>&1 || bus_up vcan0 || exit 1
$PY -c 'import xmlrpc.client as x; x.ServerProxy("http://127.0.0.1:11311").getPid("/t")' 2>/dev/null ||
    start_master || exit 1
rm -f /tmp/runs.txt
set_params can_device=vcan0 specify_id_type=int:1 specify_id_number=int:1

# run READER BITRATE: one run; prints "READER TRAFFIC frames=… cpu_ns=… ...".
run() {
    local reader="$1" bitrate="$2" traffic pid listener="" extra=""
    traffic=$([ "$bitrate" = 0 ] && echo flood || echo paced)
    rm -f "$COUNTS" /tmp/candump.out /tmp/listener.log
    if [ "$reader" = candump ]; then
        candump -d vcan0 > /tmp/candump.out &
        pid=$!
        sleep 1
    else
        "$NODE" "$COUNTS" > /tmp/node.out 2> /tmp/node.err &
        pid=$!
        wait_for /tmp/node.out "Currently only receiving" 60 || { echo "node did not start"; exit 1; }
        if [ "$reader" = node+sub ]; then
            "$LISTENER" --duration "$((SECONDS_PER_RUN + 3))" --stats --quiet > /tmp/listener.log 2>&1 &
            listener=$!
        fi
        sleep 2
    fi
    local cpu0 recv0 wake0 tx0 cpu1 recv1 wake1 tx1 pub0 pub1 ros0 ros1 main_name
    # roscpp's threads are started by the main thread and carry its name; the main thread
    # itself only sleeps.
    main_name=$(cat /proc/$pid/comm)
    cpu0=$(cpu_ns $pid); recv0=$(cpu_ns $pid can_receive); wake0=$(wakeups $pid can_receive)
    pub0=$(cpu_ns $pid imu_publish); ros0=$(cpu_ns $pid "$main_name")
    tx0=$(tx)
    "$SIM" --interface vcan0 --type 1 --number 1 --saturate --bitrate "$bitrate" \
        --duration "$SECONDS_PER_RUN" > /tmp/sim.log 2>&1
    sleep 1
    tx1=$(tx)
    cpu1=$(cpu_ns $pid); recv1=$(cpu_ns $pid can_receive); wake1=$(wakeups $pid can_receive)
    pub1=$(cpu_ns $pid imu_publish); ros1=$(cpu_ns $pid "$main_name")
    local frames=$((tx1 - tx0)) read_ dropped sent
    sent=$(sed -n "s/.*, \([0-9]*\) frames with the IMU's identifier.*/\1/p" /tmp/sim.log)
    if [ "$reader" = candump ]; then
        kill $pid; wait $pid 2>/dev/null
        dropped=$(sed -n 's/.*(total drops \([0-9]*\)).*/\1/p' /tmp/candump.out | tail -n 1)
        read_=$(grep -vc DROPCOUNT /tmp/candump.out)
        extra="receive_ns=0 wakeups=0"
    else
        sleep 0.5  # the counts file is rewritten every 200 ms
        read_=$(sed -n 's/.*frames_read=\([0-9]*\).*/\1/p' "$COUNTS")
        dropped=$(sed -n 's/.*frames_dropped=\([0-9]*\).*/\1/p' "$COUNTS")
        [ -n "$listener" ] && wait "$listener"
        stop_pid $pid INT
        extra="receive_ns=$((recv1 - recv0)) wakeups=$((wake1 - wake0)) publish_ns=$((pub1 - pub0)) ros_ns=$((ros1 - ros0))"
        if [ -n "$listener" ]; then
            extra="$extra $(sed -n 's/^stats //p' /tmp/listener.log)"
        fi
    fi
    echo "$reader $traffic frames=$frames sent=${sent:-0} read=${read_:-0} dropped=${dropped:-0} cpu_ns=$((cpu1 - cpu0)) $extra seconds=$SECONDS_PER_RUN"
}

for ((rep = 1; rep <= REPS; rep++)); do
    for bitrate in 1000000 0; do
        for reader in candump node node+sub; do
            run "$reader" "$bitrate" | tee -a /tmp/runs.txt
        done
    done
done

# The node at the IMU's own rate: 100 measurement sets (500 frames) and 20 magnetic frames a
# second, 10 heartbeats.
for ((rep = 1; rep <= REPS; rep++)); do
    "$NODE" "$COUNTS" > /tmp/node.out 2> /tmp/node.err &
    pid=$!
    wait_for /tmp/node.out "Currently only receiving" 60
    "$SIM" --interface vcan0 --duration "$((SECONDS_PER_RUN + 4))" > /tmp/sim.log 2>&1 &
    sim=$!
    sleep 3
    main_name=$(cat /proc/$pid/comm)
    cpu0=$(cpu_ns $pid); recv0=$(cpu_ns $pid can_receive); wake0=$(wakeups $pid can_receive)
    pub0=$(cpu_ns $pid imu_publish); ros0=$(cpu_ns $pid "$main_name")
    sleep "$SECONDS_PER_RUN"
    cpu1=$(cpu_ns $pid); recv1=$(cpu_ns $pid can_receive); wake1=$(wakeups $pid can_receive)
    pub1=$(cpu_ns $pid imu_publish); ros1=$(cpu_ns $pid "$main_name")
    wait $sim
    stop_pid $pid INT
    echo "node imu-rate cpu_ns=$((cpu1 - cpu0)) receive_ns=$((recv1 - recv0)) wakeups=$((wake1 - wake0)) publish_ns=$((pub1 - pub0)) ros_ns=$((ros1 - ros0)) seconds=$SECONDS_PER_RUN" | tee -a /tmp/runs.txt
done

# The guest's speed against the host's: the same per-frame benchmark in both (run it on the
# host too, and divide).
echo "guest receive path: $("$BUILD/bench/receive_path_bench" --benchmark_filter=ReceivePath \
    --benchmark_format=csv 2>/dev/null | awk -F, '/ReceivePath/ { printf "%.1f ns per frame", $3 }')"

echo
echo "== ranges over $REPS runs"
$PY - /tmp/runs.txt <<'PYEOF'
import sys, collections
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    kv = dict(x.split("=", 1) for x in f[2:] if "=" in x)
    runs[(f[0], f[1])].append(kv)
def rng(values, fmt):
    values = [v for v in values if v is not None]
    if not values: return "-"
    lo, hi = min(values), max(values)
    return fmt % lo if fmt % lo == fmt % hi else (fmt % lo) + "–" + (fmt % hi)
for traffic in ("paced", "flood"):
    base = [float(r["cpu_ns"]) / float(r["read"]) for r in runs[("candump", traffic)] if float(r["read"]) > 0]
    print("-- %s" % traffic)
    for reader in ("candump", "node", "node+sub"):
        rs = runs[(reader, traffic)]
        if not rs: continue
        per = [float(r["cpu_ns"]) / float(r["frames"]) / 1e3 for r in rs]
        recv = [float(r["receive_ns"]) / float(r["frames"]) / 1e3 for r in rs]
        lost = [100.0 * float(r["dropped"]) / max(1.0, float(r["sent"])) for r in rs]
        fps = [float(r["frames"]) / float(r["seconds"]) for r in rs]
        wakes = [float(r["wakeups"]) / float(r["seconds"]) for r in rs]
        cand = [float(r["cpu_ns"]) / float(r["frames"]) / 1e3 for r in runs[("candump", traffic)]]
        ratio = [p / c for p, c in zip(per, cand)] if cand else []
        rratio = [p / c for p, c in zip(recv, cand)] if cand else []
        acct = all(int(r["read"]) + int(r["dropped"]) == int(r["sent"]) for r in rs)
        line = "%-9s frames/s %s  CPU/frame %s us (x candump %s)" % (reader, rng(fps, "%.0f"), rng(per, "%.2f"), rng(ratio, "%.2f"))
        if reader != "candump":
            line += "  receive thread %s us (x candump %s)  wake-ups/s %s" % (rng(recv, "%.2f"), rng(rratio, "%.2f"), rng(wakes, "%.0f"))
        line += "  lost %s %%  read+dropped=sent: %s" % (rng(lost, "%.2f"), "yes" if acct else "no")
        if reader != "candump":
            share = [100.0 * float(r["ros_ns"]) / float(r["cpu_ns"]) for r in rs]
            pub = [float(r["publish_ns"]) / float(r["seconds"]) / 1e7 for r in rs]
            line += "  roscpp's threads %s %% of the node's CPU, publishing task %s %% of a CPU" % (rng(share, "%.0f"), rng(pub, "%.2f"))
        if reader == "node+sub":
            line += "  /imu_data %s Hz, latency p99 %s ms" % (rng([float(r.get("rate_hz", 0)) for r in rs], "%.1f"), rng([float(r.get("latency_p99_ms", 0)) for r in rs], "%.1f"))
        print(line)
rs = runs[("node", "imu-rate")]
if rs:
    pct = [float(r["cpu_ns"]) / float(r["seconds"]) / 1e7 for r in rs]
    rpct = [float(r["receive_ns"]) / float(r["seconds"]) / 1e7 for r in rs]
    wakes = [float(r["wakeups"]) / float(r["seconds"]) for r in rs]
    ppct = [float(r["publish_ns"]) / float(r["seconds"]) / 1e7 for r in rs]
    share = [100.0 * float(r["ros_ns"]) / float(r["cpu_ns"]) for r in rs]
    print("-- the IMU's own rate: node %s %% of one CPU, receive thread %s %%, publishing task %s %%, roscpp's threads %s %% of the node's CPU, wake-ups/s %s" % (rng(pct, "%.2f"), rng(rpct, "%.2f"), rng(ppct, "%.2f"), rng(share, "%.0f"), rng(wakes, "%.0f")))
PYEOF
