#!/usr/bin/python3
"""Accounts for every sample set the simulated IMU sent at its own rate, and checks the node's
receive stamps against candump's.
  check_accounting.py SIM_LOG LISTENER_LOG DIAGNOSTICS_LOG CANDUMP_LOG idle|loaded
Every set sent is seen by the subscriber (by the set number in the angular velocity's first
axis), or was overwritten in the node before a snapshot took it (the node's count), or went in
a message lost on the way (header.seq gaps). Idle, nothing may be overwritten. Measurements are
overwritten only after a wait for a snapshot was given up or refused. Each message's stamp (the node runs
with reception stamps) is the kernel's stamp of one of the IMU's measurement frames, as candump
read it on the same bus: equal within 2 microseconds (candump prints microseconds). The
listener runs with --arrivals --stats. Also prints the latency from each set's angular velocity
frame (candump's stamp) to the first message that carries it.
  check_accounting.py ... idle|loaded|measure    measure: prints, checks nothing"""
import bisect
import math
import re
import sys


def last_imu_data_values(log):
    values = {}
    for line in open(log, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) >= 6 and fields[0] == "diag" and fields[2] == "tavix_imu: /imu_data":
            values = dict(f.split("=", 1) for f in fields[6:])
    return values


def main():
    sim_log, listener_log, diagnostics_log, candump_log, mode = sys.argv[1:6]
    sent = int(re.search(r"sent (\d+) measurement sets", open(sim_log).read()).group(1))
    listener = open(listener_log).read()
    stats = dict(kv.split("=") for kv in re.search(r"^stats (.*)$", listener, re.M).group(1).split())
    seen, seq_lost = int(stats["sets_seen"]), int(stats["seq_lost"])
    values = last_imu_data_values(diagnostics_log)
    overwritten = int(values.get("Measurements overwritten unpublished", "-1"))
    gave_up = int(values.get("Snapshot waits given up", "-1"))
    refused = int(values.get("Snapshots refused (more sets than ticks)", "-1"))
    drain_gave_up = int(values.get("Drain waits given up", "-1"))
    missing = sent - seen
    print("sets sent %d, seen %d, missing %d; messages lost on the way %d; measurements "
          "overwritten %d; snapshot waits given up %d, refused %d; drain waits given up %d; ticks "
          "that waited %s; snapshots asked %s; frames without kernel stamp %s; latency p99 %s ms"
          % (sent, seen, missing, seq_lost, overwritten, gave_up, refused, drain_gave_up,
             values.get("Ticks that waited for the drain"), values.get("Snapshots asked between ticks"),
             values.get("Frames without kernel stamp"), stats.get("latency_p99_ms")))
    failures = []
    if overwritten < 0 or gave_up < 0:
        failures.append("no /imu_data diagnostics with the counts")
    # A missing set went in a lost message, or its angular velocity was overwritten.
    if missing < 0 or missing > seq_lost + max(overwritten, 0):
        failures.append("%d sets missing, more than lost messages %d plus overwritten %d"
                        % (missing, seq_lost, overwritten))
    if overwritten > 0 and gave_up + refused <= 0:
        failures.append("measurements overwritten without a snapshot wait given up or refused")
    if mode == "idle" and overwritten != 0:
        failures.append("idle: %d measurements overwritten" % overwritten)

    frames = []
    angular_velocity_at = {}  # set number -> candump's stamp of its angular velocity frame
    for line in open(candump_log):
        m = re.match(r"\s*\((\d+)\.(\d{6})\)\s+\S+\s+0B0101B([1-5])\s+\[\d\]\s+([0-9A-F ]*)", line)
        if m:
            at = int(m.group(1)) * 10**9 + int(m.group(2)) * 1000
            frames.append(at)
            data = m.group(4).split()
            if m.group(3) == "2" and len(data) >= 2:
                angular_velocity_at.setdefault(int(data[1] + data[0], 16) & 0x7FFF, at)
    frames.sort()
    arrivals = [(float(m.group(1)), float(m.group(2)), int(m.group(3)) * 10**9 + int(m.group(4)))
                for m in re.finditer(r"^arrival (\S+) (\S+) \d+ (\d+) (\d+)$", listener, re.M)]
    stamps = [stamp for _, _, stamp in arrivals]
    latencies = []
    counted = set()
    for wall, avx, _ in arrivals:
        k = round(avx / math.pi * 18000) & 0x7FFF
        if k in angular_velocity_at and k not in counted:
            counted.add(k)
            latencies.append(wall * 1e3 - angular_velocity_at[k] / 1e6)
    latencies.sort()
    if latencies:
        print("frame to subscriber (candump's stamp of the angular velocity frame to the first "
              "message with it): p50 %.2f ms, p99 %.2f ms, max %.2f ms over %d sets"
              % (latencies[len(latencies) // 2], latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))],
                 latencies[-1], len(latencies)))
    far = 0
    for stamp in stamps:
        i = bisect.bisect_left(frames, stamp)
        nearest = min((abs(frames[j] - stamp) for j in (i - 1, i) if 0 <= j < len(frames)),
                      default=None)
        if nearest is None or nearest > 2000:
            far += 1
    print("message stamps %d, of them %d not within 2 us of a measurement frame in candump (%d frames)"
          % (len(stamps), far, len(frames)))
    if not stamps or far:
        failures.append("%d of %d stamps not the kernel's" % (far, len(stamps)))
    if mode == "measure":
        return 0
    for f in failures:
        print("accounting: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
