#!/bin/bash
# The node on a saturated virtual CAN bus: the simulated IMU sends measurement sets back to
# back for SECONDS, candump reads the same bus as the floor for merely reading the frames.
# Checks that the node survives with flat memory, holds /imu_data's rate and loses no frame
# (the node runs with its CAN socket's read and drop counts in a file), and prints the node's
# CPU time per frame beside candump's. On a flood, where the socket may overflow, it checks
# the accounting instead: every frame sent was read or counted dropped by the kernel.
#   bash tests/vm/saturated_bus.sh BUILD_DIR [SECONDS [BITRATE [FLOOD_SECONDS [RATE_SECONDS
#                                  [LOSSY_SECONDS [FAST_SECONDS [CLOCK_SECONDS
#                                  [STREAM_SECONDS]]]]]]]]
#                                  (inside scripts/vm-run)
# BITRATE paces the simulated IMU to a bus of that many bits per second (1,000,000 by default;
# 0 floods as fast as the kernel takes frames). FLOOD_SECONDS adds a flood of that length
# after, in the same guest. RATE_SECONDS adds two runs at the IMU's own rate, idle and with the
# guest's CPUs kept busy, that account for every sample set (tests/vm/check_accounting.py), and
# by default more after them (each its own length, any of them alone with RATE_SECONDS 0): for
# LOSSY_SECONDS (40 by default with rate runs, else 0) an IMU that loses frames now and then
# and once stops in the middle of a set, whose partial sets are never published while every
# whole one is; for FAST_SECONDS (40) an IMU at 150 sets a second, published at the model's
# 100 a second; for CLOCK_SECONDS (60) an IMU whose sets are held back 0 to 2 ms at random,
# stamped on its own clock (~stamp_source imu_clock); for STREAM_SECONDS (30) each of the streams
# an IMU may become (a reboot into another order, a code it stops sending, a slow IMU, one code
# a set, frames sent by hand). 0 leaves a run out.
set -u
BUILD="$1"
SECONDS_TO_RUN="${2:-60}"
BITRATE="${3:-1000000}"
FLOOD_SECONDS="${4:-0}"
RATE_SECONDS="${5:-0}"
# The runs after the rate runs come with them unless given their own lengths.
with_rate() { if [ "$RATE_SECONDS" = 0 ]; then echo 0; else echo "$1"; fi; }
LOSSY_SECONDS="${6:-$(with_rate 40)}"
FAST_SECONDS="${7:-$(with_rate 40)}"
CLOCK_SECONDS="${8:-$(with_rate 60)}"
STREAM_SECONDS="${9:-$(with_rate 30)}"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/lib.sh"

NODE="$BUILD/bench/node_with_receive_counts"
COUNTS=/tmp/receive_counts

bus_up vcan0 || exit 1
start_master || exit 1
set_params can_device=vcan0 specify_id_type=int:1 specify_id_number=int:1
# One run of the load: the node, candump, the simulated IMU for SECONDS_TO_RUN at BITRATE.
load_run() {
    start_node "$COUNTS"
    node=$NODE_PID
    wait_for /tmp/node.out "Currently only receiving" 60 || { echo "the node did not start"; exit 1; }
    candump vcan0 > /dev/null &
    dump=$!
    sleep 2
    node_cpu0=$(cpu_ns $node)
    receive_cpu0=$(cpu_ns $node can_receive)
    publish_cpu0=$(cpu_ns $node imu_publish)
    dump_cpu0=$(cpu_ns $dump)
    tx0=$(cat /sys/class/net/vcan0/statistics/tx_packets)
    "$SIM" --interface vcan0 --saturate --bitrate "$BITRATE" --duration "$SECONDS_TO_RUN" > /tmp/sim.log 2>&1 &
    sim=$!
    "$LISTENER" --duration "$((SECONDS_TO_RUN - 10))" --stats --quiet > /tmp/listener.log 2>&1 &
    listener=$!
    rss=()
    dump_rss=0
    for ((i = 0; i < SECONDS_TO_RUN; i += 5)); do
        sleep 5
        kill -0 $node 2>/dev/null || break
        rss+=("$(rss_kb $node)")
        d=$(rss_kb $dump)
        [ "$d" -gt "$dump_rss" ] && dump_rss=$d
    done
    wait $sim
    wait $listener
    sleep 1  # the counts file is rewritten every 200 ms
    tx1=$(cat /sys/class/net/vcan0/statistics/tx_packets)
    node_cpu1=$(cpu_ns $node)
    receive_cpu1=$(cpu_ns $node can_receive)
    publish_cpu1=$(cpu_ns $node imu_publish)
    dump_cpu1=$(cpu_ns $dump)
    alive=0
    kill -0 $node 2>/dev/null && alive=1
    stop_pid $node INT
    kill $dump

    frames=$((tx1 - tx0))
    echo "frames on the bus: $frames in $SECONDS_TO_RUN s ($((frames / SECONDS_TO_RUN)) per second)"
    # The receive task does the per-frame work; publishing at 100 Hz and ROS's own threads cost
    # the same whatever the bus carries.
    node_ns=$((node_cpu1 - node_cpu0))
    receive_ns=$((receive_cpu1 - receive_cpu0))
    publish_ns=$((publish_cpu1 - publish_cpu0))
    dump_ns=$((dump_cpu1 - dump_cpu0))
    awk -v f=$frames -v n=$node_ns -v r=$receive_ns -v p=$publish_ns -v d=$dump_ns -v s=$SECONDS_TO_RUN 'BEGIN {
        printf "node CPU: %d ms; candump CPU: %d ms\n", n / 1e6, d / 1e6
        printf "CPU per frame: node %.2f us (its receive task %.2f us), candump %.2f us\n", n / f / 1e3, r / f / 1e3, d / f / 1e3
        printf "ratio to candump: node %.2f, receive task %.2f\n", (d > 0 ? n / d : 0), (d > 0 ? r / d : 0)
        printf "the rest of the node (publishing at 100 Hz, ROS): %.1f %% of a CPU, of which the publishing task %.1f %%\n", (n - r) / s / 1e7, p / s / 1e7 }'
    echo "node RSS (kB) every 5 s: ${rss[*]}"
    echo "peak RSS: node $(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1) kB, candump $dump_rss kB"
    cat /tmp/listener.log | grep stats
    sent=$(sed -n "s/.*, \([0-9]*\) frames with the IMU's identifier.*/\1/p" /tmp/sim.log)
    read_=$(sed -n 's/.*frames_read=\([0-9]*\).*/\1/p' "$COUNTS")
    dropped=$(sed -n 's/.*frames_dropped=\([0-9]*\).*/\1/p' "$COUNTS")
    echo "frames of the IMU: sent ${sent:-?}, read by the node ${read_:-?}, dropped by the kernel for the node ${dropped:-?}"
    check "the node ran through the whole load" test $alive = 1
    check "no crash report" sh -c '! ls "$TMPDIR"/report-*.toml 2>/dev/null | grep -q .'
    if [ "$BITRATE" = 0 ]; then
        check "flood: every frame sent was read or dropped by the kernel (read $read_ + dropped $dropped = sent $sent)" \
            test "$((${read_:-0} + ${dropped:-0}))" = "${sent:-x}"
    else
        check "no frame dropped for the node's socket" test "${dropped:-x}" = 0
        check "the node read every frame of the IMU" test "${read_:-x}" = "${sent:-y}"
    fi
    check "the receive task found by its thread name" test "$receive_ns" -gt 0
    # Memory is flat once running: the last sample is within 1 MB of the one at 15 s.
    check "memory flat" test "$((${rss[-1]} - ${rss[2]}))" -lt 1024
}

# At the IMU's own rate, idle or loaded (imu_rate_run in lib.sh), checked. Every whole set is
# published always, but those within a period of a late wake-up of the guest (counted and
# said); the ticks lock to the IMU only while the guest wakes its threads on time: on a starved
# guest, or one that froze for a moment, the lock is reported.
accounted() {  # MODE
    local status=0
    $PY "$HERE/check_accounting.py" /tmp/rate_sim.log /tmp/rate_listener.log /tmp/rate_diag.log \
        /tmp/rate_candump.log "$1" /tmp/probe.log || status=$?
    [ "$status" = 0 ] && return 0
    [ "$status" = 3 ] && { guest_starved || guest_froze; } && return 0
    return 1
}
checked_imu_rate_run() {  # MODE SECONDS [SIM_OPTION...]
    local what="every sample set accounted for, stamps are the kernel's"
    case "$1" in
    lossy) what="no partial set published, every whole one seen, none torn or twice, stamps are the kernel's" ;;
    fast) what="at most 100.2 messages a second, none torn or twice, every set accounted for, stamps are the kernel's" ;;
    imu_clock) what="every set accounted for, none torn or twice, stamps on the IMU's clock within 0.1 ms (p99 - p1) of its beats, none after its set's reception or backwards" ;;
    reboot) what="none torn or twice, at most 3 whole sets unpublished after the IMU rebooted into another order" ;;
    omit) what="none torn or twice, every set from 200 after the IMU stopped sending a code published" ;;
    slow) what="none torn or twice, every whole set published" ;;
    esac
    imu_rate_run "$@"
    check "$1: $what" accounted "$1"
    check "$1: no crash report" sh -c '! ls "$TMPDIR"/report-*.toml 2>/dev/null | grep -q .'
}

# Frames sent one at a time with cansend, as a user tries the node by hand: an IMU 2-5 sending
# 0xB2, 0xB3 and 0xB4 (numbered) and its magnetic frames ten times a second. A message within
# 30 ms of each measurement frame, from the first message on.
by_hand_run() {  # SECONDS
    local listener dump diag
    set_params can_device=vcan0 specify_id_type=int:2 specify_id_number=int:5 diagnostic_period=double:0.5
    rm -f "$TMPDIR"/report-*.toml
    start_node /tmp/rate_counts
    wait_for /tmp/node.out "Currently only receiving" 60 || { echo "the node did not start"; exit 1; }
    "$LISTENER" --duration 600 --stats --arrivals > /tmp/rate_listener.log 2>&1 &
    listener=$!
    $PY "$TOOLS/diagnostics_listener.py" 600 > /tmp/rate_diag.log 2>&1 &
    diag=$!
    candump -ta vcan0 > /tmp/rate_candump.log &
    dump=$!
    wait_for /tmp/rate_diag.log listening 60
    wait_subscribed /tavix_imu /imu_data 60 || echo "the subscriber did not connect"
    probe_start
    local n hex
    for ((n = 1; n <= $1 * 10; n++)); do
        hex=$(printf '%02X%02X' $((n & 255)) $((n >> 8)))
        cansend vcan0 "0B0205B2#${hex}00000000"
        cansend vcan0 "0B0205B3#${hex}00000000"
        cansend vcan0 "0B0205B4#0000803F00000000"
        cansend vcan0 "0B0205B6#6400380F2C0100"
        cansend vcan0 "0B0205B7#0000003F"
        sleep 0.1
    done
    sleep 2
    probe_stop > /dev/null
    kill -INT $listener
    kill $dump $diag
    wait $listener $dump $diag 2>/dev/null
    stop_pid $NODE_PID INT
    echo "-- frames by hand, $1 s"
    grep stats /tmp/rate_listener.log
    head -n 1 /tmp/probe.log
    check "by hand: a message within 30 ms of each measurement frame" \
        $PY "$HERE/check_accounting.py" /dev/null /tmp/rate_listener.log /tmp/rate_diag.log \
        /tmp/rate_candump.log by_hand /tmp/probe.log
    check "by hand: no crash report" sh -c '! ls "$TMPDIR"/report-*.toml 2>/dev/null | grep -q .'
}

[ "$SECONDS_TO_RUN" = 0 ] || load_run
if [ "$FLOOD_SECONDS" != 0 ]; then
    echo "-- then a flood for $FLOOD_SECONDS s"
    rm -f "$COUNTS"
    SECONDS_TO_RUN=$FLOOD_SECONDS BITRATE=0 load_run
fi
if [ "$RATE_SECONDS" != 0 ]; then
    checked_imu_rate_run idle "$RATE_SECONDS"
    checked_imu_rate_run loaded "$RATE_SECONDS"
fi
# Single frames lost in every place, the first two together, a stop after a set's first two
# frames while the heartbeat goes on: about a hundred partial sets in 40 s, primes apart so that
# they seldom meet.
[ "$LOSSY_SECONDS" = 0 ] || checked_imu_rate_run lossy "$LOSSY_SECONDS" \
    --drop 211:B1,223:B2,227:B3,229:B4,233:B5,239:B1+B2 --stop-mid-set "$((LOSSY_SECONDS / 2)):3"
[ "$FAST_SECONDS" = 0 ] || checked_imu_rate_run fast "$FAST_SECONDS" --rate 150
# Sets held back 0 to 2 ms at random, as a USB adapter does; stamps on the IMU's clock.
[ "$CLOCK_SECONDS" = 0 ] ||
    STAMP_SOURCE=imu_clock checked_imu_rate_run imu_clock "$CLOCK_SECONDS" --delay 2 --beats
# Whatever the IMU becomes: frames 1.5 ms apart, silent for 2 s and back in another order; a code
# it stops sending; a slow IMU of three codes; one code a set every 50 ms after the interface was
# removed and added again; frames sent by hand.
if [ "$STREAM_SECONDS" != 0 ]; then
    checked_imu_rate_run reboot "$STREAM_SECONDS" --spread 6 \
        --reboot "$((STREAM_SECONDS / 2)):2:B3+B4+B5+B1+B2"
    checked_imu_rate_run omit "$STREAM_SECONDS" --omit "$((STREAM_SECONDS / 3)):B1"
    LISTENER_CODES=B2+B3+B4 checked_imu_rate_run slow "$STREAM_SECONDS" --rate 10 --codes B2+B3+B4
    LISTENER_CODES=B2 BEFORE_LISTENERS="ip link del vcan0; sleep 1; bus_up vcan0; sleep 1" \
        checked_imu_rate_run slow "$STREAM_SECONDS" --rate 20 --codes B2
    by_hand_run "$STREAM_SECONDS"
fi
finish
