#!/bin/bash
# A long run on a saturated virtual bus: the simulated IMU sending back to back at the pace of
# a 1 Mbit/s bus with junk frames between, falling silent for 5 s at the end of every minute. At the end: no crash, memory
# flat, every "Device offline" followed by a "Device online", the /imu_data rate held while
# data flows (never above the tick rate), the settings sent once.
#   bash tests/vm/soak.sh BUILD_DIR [SECONDS]     (inside scripts/vm-run)
set -u
BUILD="$1"
SECONDS_TO_RUN="${2:-300}"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/lib.sh"

bus_up vcan0 || exit 1
start_master || exit 1
set_params can_device=vcan0
# One file for both streams keeps the node's lines in the order they were written. The node
# runs as the shipped units run it, with normal scheduling. On a robot the IMU is no process
# beside it: the saturating simulator runs at the lowest priority (nice 19), so that it takes
# the CPU the node leaves rather than the node's.
"$NODE" > /tmp/node.log 2>&1 &
node=$!
# The simulator outlives the node, so that its end is no silence of the node's: it is ended
# after the node, and its own limit leaves room for a busy guest's slow end of the run (the
# listener's late start, the diagnostics listener's Python).
nice -n 19 "$SIM" --interface vcan0 --saturate --junk --silence-every 60:5 \
    --duration "$((SECONDS_TO_RUN + 600))" --gaps-over 10 > /tmp/sim.log 2>&1 &
sim=$!
tx0=$(cat /sys/class/net/vcan0/statistics/tx_packets)
# At the node's priority, so that it feels what the node's threads feel.
probe_start
"$LISTENER" --duration "$((SECONDS_TO_RUN - 10))" --stats --arrivals > /tmp/listener.log 2>&1 &
listener=$!
rss=()
for ((i = 10; i <= SECONDS_TO_RUN; i += 10)); do
    sleep 10
    kill -0 $node 2>/dev/null || break
    rss+=("$(rss_kb $node)")
done
wait $listener
probe_stop
tx1=$(cat /sys/class/net/vcan0/statistics/tx_packets)
# What the node counted, beside the rates: frames the kernel dropped for want of a reader in
# time, sets left incomplete, and ticks whose wait for the receive task to catch up was given up
# are ticks that may have no whole set to publish.
timeout 120 $PY "$TOOLS/diagnostics_listener.py" 3 > /tmp/diag.log 2>&1
awk -F '\t' '{ for (i = 7; i <= NF; i++) { split($i, kv, "="); last[kv[1]] = kv[2] } }
    END { printf "the node counted: frames read %s, dropped by the kernel %s; messages published %s; incomplete sets %s; ticks that waited for the receive task %s, waits given up %s\n",
          last["Frames read"], last["Frames dropped by kernel"], last["Messages published"], last["Incomplete sample sets"],
          last["Ticks that waited for the drain"], last["Drain waits given up"] }' /tmp/diag.log
# The node is stopped outside a silence. In a busy guest the run ends late and may end inside
# a silence, whose "Device offline" only the data's return answers: wait for that answer, at
# most a silence and the offline limit.
end=$((SECONDS + 20))
while grep -E "]: Device (offline|online)$" /tmp/node.log | tail -1 | grep -q "offline$" &&
    [ $SECONDS -lt $end ]; do
    sleep 0.1
done
alive=0
kill -0 $node 2>/dev/null && alive=1
stop_pid $node INT
kill $sim
wait $sim

silences=$((SECONDS_TO_RUN / 60))
echo "frames on the bus: $((tx1 - tx0)) ($(((tx1 - tx0) / (SECONDS_TO_RUN - 10))) per second while the subscriber listened)"
echo "node RSS (kB) every 10 s: ${rss[*]}"
grep stats /tmp/listener.log
echo "offline reports: $(grep -c "]: Device offline$" /tmp/node.log); online reports: $(grep -c "]: Device online$" /tmp/node.log); silences: $silences"
check "the node ran through the soak" test $alive = 1
check "no crash report" sh -c '! ls "$TMPDIR"/report-*.toml 2>/dev/null | grep -q .'
check "memory flat after the first minute" test "$((${rss[-1]} - ${rss[5]}))" -lt 1024
check "every offline followed by online" awk '/]: Device offline$/ { pending = 1 } /]: Device online$/ { pending = 0 } END { exit pending }' /tmp/node.log
check "one online per silence ended, plus the first" test "$(grep -c "]: Device online$" /tmp/node.log)" -ge "$silences"
check "settings sent once" test "$(grep -c "imu_sim: setting 0x11" /tmp/sim.log)" = 1
check "the simulator reported each silence as a gap of its own" \
    test "$(awk '$1 == "imu_sim:" && $2 == "gap" && $4 >= 4900' /tmp/sim.log | wc -l)" -ge "$silences"
# 5 s of every 60 carry no data: over the whole run at least about 92 Hz. The saturated bus
# carries far more sets than ticks; the ticks send at most four messages more than there were
# ticks (those left by ticks that had no set): never above the tick rate over the run, and 99 to 101 Hz over every stretch of data between the silences (its
# first and last second left out, where the data starts and stops). A tick has a message only
# when a set completed since the one before: the simulator, starved of its CPU in the emulated
# guest, now and then sends nothing for longer than a tick, and every tick that falls wholly
# inside such a gap of its own ("imu_sim: gap") has nothing to publish. The lower bound counts
# the ticks the sender fed; the upper one all. A guest starved of its CPU runs late ticks back
# to back, each with no new set: the lower bounds hold only while the probe beside says the
# guest kept time; the upper ones always.
rate=$(sed -n 's/.*rate_hz=\([0-9.]*\).*/\1/p' /tmp/listener.log)
in_band() {  # in_band COMMAND...: 0 within the band, 3 below it, 1 above it
    local status=0
    "$@" || status=$?
    [ "$status" = 0 ] && return 0
    [ "$status" = 3 ] && guest_starved && return 0
    return 1
}
check "/imu_data rate held (${rate:-none} Hz)" in_band awk -v r="${rate:-0}" \
    'BEGIN { if (r > 101) exit 1; if (r < 85) exit 3; exit 0 }'
# Stretches of data end at a gap of more than a second; each is measured from one second after
# its first message to one second before its last. Inside it, a gap of the sender's of length
# g holds floor(g / period) or floor(g / period) - 1 whole ticks, by the ticks' phase; only the
# fewer are counted, the ticks that surely had no set (the average, g / period - 1, gave more
# than 100 Hz over the rest: a gap measured by the sender's clock reads a little long when it
# is preempted between its write and its look at the clock).
check "99 to 101 Hz between the silences (of the ticks the sender fed)" in_band awk -v period=0.010 '
    FILENAME == "/tmp/sim.log" { if ($1 == "imu_sim:" && $2 == "gap") { gap_at[gaps] = $3; gap_for[gaps++] = $4 / 1000 } next }
    $1 == "arrival" { t[n++] = $2 }
    END {
        status = n > 0 ? 0 : 1
        for (i = 0; i < n; i = j) {
            for (j = i + 1; j < n && t[j] - t[j - 1] <= 1; j++) {}
            from = t[i] + 1; to = t[j - 1] - 1
            if (to - from < 8) continue
            inside = 0
            for (m = i; m < j; m++) if (t[m] >= from && t[m] < to) inside++
            unfed = 0
            for (g = 0; g < gaps; g++) {
                start = gap_at[g] > from ? gap_at[g] : from
                end = gap_at[g] + gap_for[g] < to ? gap_at[g] + gap_for[g] : to
                if (end - start >= 2 * period) unfed += int((end - start) / period) - 1
            }
            fed = inside / (to - from - unfed * period)
            printf "stretch of %.1f s: %.2f Hz; %d ticks inside the sender'"'"'s gaps, %.2f Hz over the rest\n",
                t[j - 1] - t[i], inside / (to - from), unfed, fed
            if (inside / (to - from) > 101) status = 1
            else if (fed < 99 && status == 0) status = 3
        }
        exit status }' /tmp/sim.log /tmp/listener.log
finish
