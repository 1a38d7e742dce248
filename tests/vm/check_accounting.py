#!/usr/bin/python3
"""Accounts for every sample set the simulated IMU sent at its own rate, and checks the node's
receive stamps against candump's.
  check_accounting.py SIM_LOG LISTENER_LOG DIAGNOSTICS_LOG CANDUMP_LOG idle|loaded|measure
The simulator ran with --numbered (every published field carries the set's number), the
listener with --arrivals --stats --numbered, the node with reception stamps. Checks:
- a message mixes two sets (torn), a set goes out in two messages (twice) or a stamp is not
  that of the frame that completed the message's set only for a set the node closed with a
  frame missing and counted (incomplete sets: the emulated sender stalls for more than half a
  period in the middle of a set now and then, and the node takes that gap for the one between
  two sets); each of the three counts is at most the incomplete sets;
- every set sent is seen by the subscriber, or was overwritten in the node before a snapshot
  took it (the node's count, in sets), or went in a message lost on the way (header.seq gaps).
  One message per tick: a set that completes later than the cut's margin after its beat (the
  sender's jitter) shares a tick with the next one and is overwritten, counted;
- the ticks locked to the IMU's sets while it sent (status 3 when that alone fails: it holds
  only on a guest that wakes its threads on time, which the caller measures);
- each message's stamp is the kernel's stamp of the frame that completed its set, as candump
  read it on the same bus: equal within 2 microseconds (candump prints microseconds), but for
  the incomplete sets above.
Prints the latency from each set's last frame (candump's stamp) to the first message that
carries it. measure: prints, checks nothing."""
import math
import re
import struct
import sys


def imu_data_values(log):
    """The values of every /imu_data status, in order."""
    statuses = []
    for line in open(log, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) >= 6 and fields[0] == "diag" and fields[2] == "tavix_imu: /imu_data":
            statuses.append(dict(f.split("=", 1) for f in fields[6:]))
    return statuses


def last_frames(candump_log):
    """Set number -> candump's stamp (ns) of the frame that completed the set: the last of its
    0xB2 to 0xB5 read, each of which carries the number (--numbered). vcan may swap two frames
    sent from different CPUs; candump reads them in the order the node does."""
    last = {}
    for line in open(candump_log):
        m = re.match(r"\s*\((\d+)\.(\d{6})\)\s+\S+\s+0B0101B([2-5])\s+\[\d\]\s+([0-9A-F ]*)", line)
        if not m:
            continue
        at = int(m.group(1)) * 10**9 + int(m.group(2)) * 1000
        data = bytes(int(b, 16) for b in m.group(4).split())
        if len(data) < 8:
            continue
        code = m.group(3)
        if code in "23":
            number = struct.unpack_from("<h", data, 0)[0]
        else:
            number = round(struct.unpack_from("<f", data, 0 if code == "4" else 4)[0])
        number &= 0x7FFF
        last[number] = at
    return last


def main():
    sim_log, listener_log, diagnostics_log, candump_log, mode = sys.argv[1:6]
    sent = int(re.search(r"sent (\d+) measurement sets", open(sim_log).read()).group(1))
    listener = open(listener_log).read()
    stats = dict(kv.split("=") for kv in re.search(r"^stats (.*)$", listener, re.M).group(1).split())
    seen, seq_lost = int(stats["sets_seen"]), int(stats["seq_lost"])
    torn, twice = int(stats.get("torn", "-1")), int(stats.get("twice", "-1"))
    statuses = imu_data_values(diagnostics_log)
    values = statuses[-1] if statuses else {}
    locked = [v for v in statuses if v.get("Ticks locked to the IMU") == "yes"]
    overwritten = int(values.get("Sample sets overwritten unpublished", "-1"))
    hold_gave_up = int(values.get("Snapshot waits given up", "-1"))
    drain_gave_up = int(values.get("Drain waits given up", "-1"))
    print("sets sent %d, seen %d, missing %d; messages lost on the way %d; torn %d; twice %d; "
          "sets overwritten %d; incomplete %s; holds given up %d; drain waits given up %d; ticks "
          "that waited %s; locked in %d of %d statuses, last locked: cut %s ms after the set, "
          "margin %s ms; frames without kernel stamp %s"
          % (sent, seen, sent - seen, seq_lost, torn, twice, overwritten,
             values.get("Incomplete sample sets"), hold_gave_up, drain_gave_up,
             values.get("Ticks that waited for the drain"), len(locked), len(statuses),
             locked[-1].get("Cut after the set (ms)") if locked else None,
             locked[-1].get("Cut margin (ms)") if locked else None,
             values.get("Frames without kernel stamp")))
    failures = []
    timing = []  # what holds only on a guest that keeps time
    if overwritten < 0 or hold_gave_up < 0:
        failures.append("no /imu_data diagnostics with the counts")
    if not locked:
        timing.append("the ticks never locked to the IMU's sets")
    incomplete = int(values.get("Incomplete sample sets", "-1"))
    if torn < 0 or twice < 0 or max(torn, twice) > max(incomplete, 0):
        failures.append("%d messages mixed two sets, %d sets went out twice: more than the %d "
                        "sets closed incomplete" % (torn, twice, incomplete))
    # A missing set went in a lost message, or was overwritten.
    missing = sent - seen
    if missing < 0 or missing > seq_lost + max(overwritten, 0):
        failures.append("%d sets missing, more than lost messages %d plus overwritten %d"
                        % (missing, seq_lost, overwritten))

    last = last_frames(candump_log)
    arrivals = [(float(m.group(1)), float(m.group(2)), int(m.group(3)) * 10**9 + int(m.group(4)))
                for m in re.finditer(r"^arrival (\S+) (\S+) \d+ (\d+) (\d+)$", listener, re.M)]
    latencies = []
    far = 0
    for wall, avx, stamp in arrivals:
        k = round(avx / math.pi * 18000) & 0x7FFF
        if k not in last or abs(last[k] - stamp) > 2000:
            far += 1
            if far <= 5:
                print("  set %d: stamp %d, its last frame %s" % (k, stamp, last.get(k)))
            continue
        latencies.append(wall * 1e3 - last[k] / 1e6)
    latencies.sort()
    if latencies:
        print("set's last frame (candump's stamp) to subscriber: p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms over %d sets"
              % (latencies[len(latencies) // 2],
                 latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))],
                 latencies[-1], len(latencies)))
    print("message stamps %d, of them %d not within 2 us of the frame that completed their set "
          "in candump (%d sets)" % (len(arrivals), far, len(last)))
    if not arrivals or far > max(incomplete, 0):
        failures.append("%d of %d stamps not the kernel's stamp of the frame that completed their "
                        "set, more than the %d sets closed incomplete" % (far, len(arrivals), incomplete))
    if mode == "measure":
        return 0
    for f in failures + timing:
        print("accounting: " + f, file=sys.stderr)
    return 1 if failures else 3 if timing else 0


if __name__ == "__main__":
    sys.exit(main())
