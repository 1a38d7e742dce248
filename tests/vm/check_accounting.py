#!/usr/bin/python3
"""Accounts for every sample set the simulated IMU sent, and checks the node's receive stamps
against candump's.
  check_accounting.py SIM_LOG LISTENER_LOG DIAGNOSTICS_LOG CANDUMP_LOG MODE [PROBE_LOG]
MODE: idle, loaded (the IMU at its model's rate), lossy (and losing frames: the sets it sent
partial, named in its log, are never whole), fast (faster than its model), imu_clock (the node
with ~stamp_source imu_clock, the simulator with --delay and --beats), reboot (the IMU silent
for a while, then sending its sets in another order: at most 3 whole sets after it missing),
omit (the IMU stops sending a code: every set from 200 after it published), slow (fewer codes,
a slower rate: every whole set published), by_hand (frames sent one by one: a message within
30 ms of each measurement frame from the first message on, less any time the guest stood
still meanwhile), or measure.
PROBE_LOG: the guest's wake-up probe, whose late wake-ups ("late WALL_SECONDS MS") excuse the
whole sets whose last frame lies within a period of one (a guest that stood still).
The simulator ran with --numbered (every published field carries the set's number), the
listener with --arrivals --stats --numbered, the node with reception stamps. Checks:
- no message mixes two sets (torn), no set goes out in two messages (twice), and every stamp is
  that of the frame that completed the message's set;
- every whole set the simulator sent (all but those it names partial) is seen by the
  subscriber, or went in a message lost on the way (header.seq gaps), or lay within a period
  of a late wake-up of the guest (counted and said); nothing the node counted excuses a set;
- the node's counts cover what it dropped: missing sets at most lost messages plus what the
  node counted overwritten, superseded or incomplete; it counted at least as many incomplete
  sets as were sent partial, and published none of them;
- fast: the ticks keep the model's rate, at most 100.2 messages a second over the run (the
  ticks' count, the four a tick may leave to later ones, and the first and last messages'
  latencies, over 40 s); sets superseded and ticks never locked are what it must do there;
- the ticks locked to the IMU's sets while it sent (status 3 when that alone fails: it holds
  only on a guest that wakes its threads on time, which the caller measures);
- each message's stamp is the kernel's stamp of the frame that completed its set, as candump
  read it on the same bus: equal within 2 microseconds (candump prints microseconds);
- imu_clock instead: no stamp after that frame's, none before the one before it, and from the
  first stamp that is not that frame's (the IMU's clock fitted) on, the stamps less each set's
  beat (when the simulator's schedule had its last frame due, before its delay) spread by no
  more than 0.1 ms from the 1st to the 99th percentile, where the sets' last frames spread by
  more than 1 ms (the delays the stamps are to be free of).
Prints the latency from each set's last frame (candump's stamp) to the first message that
carries it. measure: prints, checks nothing."""
import bisect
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


def late_windows(probe_log):
    """(from, to) on the realtime clock, ns, of each late wake-up the probe saw."""
    windows = []
    if not probe_log:
        return windows
    for m in re.finditer(r"^late (\d+)\.(\d{6}) ([\d.]+)$", open(probe_log).read(), re.M):
        woke = int(m.group(1)) * 10**9 + int(m.group(2)) * 1000
        windows.append((woke - int(float(m.group(3)) * 1e6), woke))
    return sorted(windows)


def near_a_late_wakeup(at, windows, period_ns):
    """Whether `at` lies within a period of a late wake-up."""
    i = bisect.bisect_right(windows, (at + period_ns, float("inf")))
    return any(begin - period_ns <= at <= end + period_ns for begin, end in windows[max(0, i - 3):i])


def whole_set_failures(sim, mode, last, seen_numbers, partial_numbers, seq_lost, windows):
    """Every whole set sent published, but those the run's own rule leaves out and those within
    a period of a late wake-up; says how many of each."""
    rate = float(re.search(r"imu_sim: IMU \S+ on \S+, ([\d.]+) measurement sets", sim).group(1))
    period_ns = int(1e9 / rate)
    allowed, allowance = set(), 0
    if mode == "reboot":
        first = int(re.search(r"^imu_sim: rebooted, sets from (\d+)", sim, re.M).group(1))
        allowed, allowance = set(range(first, first + 20)), 3
    if mode == "omit":
        first = int(re.search(r"^imu_sim: from set (\d+) on", sim, re.M).group(1))
        allowed, allowance = set(range(first, first + 200)), 200
    missing = sorted(k for k in last if k not in partial_numbers and k not in seen_numbers)
    ruled = [k for k in missing if k in allowed]
    excused = [k for k in missing if k not in allowed
               and near_a_late_wakeup(last[k], windows, period_ns)]
    left = len(missing) - len(ruled) - len(excused)
    print("whole sets sent %d, never published %d: %d within a period of one of the guest's %d "
          "late wake-ups, %d where the run allows up to %d, so %d against %d messages lost on the "
          "way" % (len(last) - len(partial_numbers & set(last)), len(missing), len(excused),
                   len(windows), len(ruled), allowance, left, seq_lost))
    failures = []
    if len(ruled) > allowance:
        failures.append("%d sets missing where the run allows %d: %s"
                        % (len(ruled), allowance, ruled[:10]))
    if left > seq_lost:
        failures.append("%d whole sets never published beyond the %d messages lost on the way: %s"
                        % (left, seq_lost,
                           [k for k in missing if k not in ruled and k not in excused][:10]))
    return failures


def published_as(diagnostics_log):
    """(wall seconds, value) of each "Published as" the node's /imu_data status gave."""
    text = open(diagnostics_log).read() if diagnostics_log else ""
    since = re.search(r"^since ([\d.]+)$", text, re.M)
    if not since:
        return []
    values = []
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) >= 6 and fields[0] == "diag" and fields[2] == "tavix_imu: /imu_data":
            for kv in fields[6:]:
                if kv.startswith("Published as="):
                    values.append((float(since.group(1)) + float(fields[1]), kv[13:]))
    return values


def by_hand_failures(listener, candump_log, diagnostics_log, probe_log):
    """A message within 30 ms of each measurement frame, from the first message on, but for the
    time the guest stood still meanwhile (the probe's late wake-ups). Each frame without one is
    shown with the frames and messages around it, how the node published then,
    and the guest's late wake-ups near it."""
    arrivals = sorted(float(m.group(1)) for m in re.finditer(r"^arrival (\S+) ", listener, re.M))
    frames = [(int(m.group(1)) + int(m.group(2)) / 1e6, m.group(3)) for m in re.finditer(
        r"^\s*\((\d+)\.(\d{6})\)\s+\S+\s+0B\w{4}(B[2-7])\s", open(candump_log).read(), re.M)]
    if not arrivals:
        return ["no message for frames sent by hand"]
    modes = published_as(diagnostics_log)
    windows = late_windows(probe_log)
    late, delays, excused = [], [], 0
    for f, code in frames:
        if code in ("B6", "B7") or f < arrivals[0]:
            continue
        i = bisect.bisect_left(arrivals, f)
        delay = arrivals[i] - f if i < len(arrivals) else math.inf
        if i < len(arrivals):
            delays.append(delay)
        if delay <= 0.030:
            continue
        # The time the guest stood still while the frame waited does not count against the
        # node; no more than that.
        still = sum(max(0.0, min(end / 1e9, f + delay) - max(begin / 1e9, f))
                    for begin, end in windows)
        if delay - still <= 0.030:
            excused += 1
        else:
            late.append(f)
    delays.sort()
    print("by hand: %d measurement frames, %d messages, %d frames after the first message "
          "without one within 30 ms, %d more within 30 ms but for the time the guest stood still "
          "(late wake-ups); frame to the next message p50 %.1f ms, p99 %.1f ms, "
          "max %.1f ms" % (len(delays), len(arrivals), len(late), excused,
                           1e3 * delays[len(delays) // 2] if delays else -1,
                           1e3 * delays[min(len(delays) - 1, int(0.99 * len(delays)))]
                           if delays else -1,
                           1e3 * delays[-1] if delays else -1))
    for f in late:
        print("by hand: no message within 30 ms of the frame at %.6f; around it (ms from it):" % f)
        print("  frames:   " + " ".join("%s %+.1f" % (c, 1e3 * (t - f)) for t, c in frames
                                        if -0.3 <= t - f <= 0.2))
        print("  messages: " + " ".join("%+.1f" % (1e3 * (a - f)) for a in arrivals
                                        if -0.3 <= a - f <= 0.2))
        print("  published as: " + " ".join("%+.0f %s" % (1e3 * (t - f), v) for t, v in modes
                                             if -2 <= t - f <= 1))
        print("  late wake-ups: " + " ".join("%+.1f (%.1f ms)" % ((end / 1e9 - f) * 1e3,
                                                                 (end - begin) / 1e6)
                                             for begin, end in windows
                                             if -0.3 <= end / 1e9 - f <= 0.2))
    return ["%d frames without a message within 30 ms" % len(late)] if late else []


def percentile_spread(values):
    """The 99th less the 1st percentile."""
    values = sorted(values)
    return values[min(len(values) - 1, int(0.99 * len(values)))] - values[int(0.01 * len(values))]


def imu_clock_failures(sim, arrivals, last):
    """Stamps on the IMU's clock against the simulator's beats (--beats) and candump's stamps."""
    beats = {int(m.group(1)): int(m.group(2)) * 10**9 + int(m.group(3))
             for m in re.finditer(r"^imu_sim: beat (\d+) (\d+)\.(\d{9})$", sim, re.M)}
    failures = []
    after_reception = backwards = 0
    before = 0
    fitted = []  # (stamp - beat, last frame - beat) once the stamps left the receive stamps
    for _, avx, stamp in arrivals:
        k = round(avx / math.pi * 18000) & 0x7FFF
        if k not in last or k not in beats:
            continue
        # candump prints microseconds, cut: the frame's own stamp is up to 1 us later.
        if stamp > last[k] + 1000:
            after_reception += 1
        if stamp < before:
            backwards += 1
        before = stamp
        if fitted or abs(stamp - last[k]) > 2000:
            fitted.append((stamp - beats[k], last[k] - beats[k]))
    print("imu_clock: %d beats, %d stamps, %d after their set's last frame, %d backwards, %d "
          "stamped on the IMU's clock" % (len(beats), len(arrivals), after_reception, backwards,
                                          len(fitted)))
    if after_reception or backwards:
        failures.append("%d stamps after their set's reception, %d backwards"
                        % (after_reception, backwards))
    if len(fitted) < 1000:
        failures.append("only %d messages stamped on the IMU's clock" % len(fitted))
        return failures
    stamps = percentile_spread([s for s, _ in fitted])
    receptions = percentile_spread([r for _, r in fitted])
    print("imu_clock: stamp less beat spreads %.3f ms (p99 - p1), the last frame less beat %.3f ms"
          % (stamps / 1e6, receptions / 1e6))
    if stamps > 100_000:
        failures.append("stamps less beats spread %.3f ms, more than 0.1 ms" % (stamps / 1e6))
    if receptions < 1_000_000:
        failures.append("the sets' last frames spread only %.3f ms: no delays to be free of"
                        % (receptions / 1e6))
    return failures


def main():
    sim_log, listener_log, diagnostics_log, candump_log, mode = sys.argv[1:6]
    probe_log = sys.argv[6] if len(sys.argv) > 6 else None
    sim = open(sim_log).read()
    if mode == "by_hand":
        failures = by_hand_failures(open(listener_log).read(), candump_log, diagnostics_log,
                                    probe_log)
        for f in failures:
            print("accounting: " + f, file=sys.stderr)
        return 1 if failures else 0
    sent = int(re.search(r"sent (\d+) measurement sets", sim).group(1))
    # Sent with frames left out, and their numbers (--numbered).
    said = re.search(r"^imu_sim: sent (\d+) partial sets(?::([ \d]*))?$", sim, re.M)
    partial = int(said.group(1)) if said else 0
    partial_numbers = {int(n) for n in said.group(2).split()} if said and said.group(2) else set()
    # Whole sets the simulator, starved of its CPU, pulled half a period apart: said, excused no
    # more (a set stretched so is still whole).
    pulled = re.search(r"^imu_sim: sent (\d+) sets pulled apart by its own stalls", sim, re.M)
    pulled_apart = int(pulled.group(1)) if pulled else 0
    listener = open(listener_log).read()
    stats = dict(kv.split("=") for kv in re.search(r"^stats (.*)$", listener, re.M).group(1).split())
    seen, seq_lost = int(stats["sets_seen"]), int(stats["seq_lost"])
    torn, twice = int(stats.get("torn", "-1")), int(stats.get("twice", "-1"))
    statuses = imu_data_values(diagnostics_log)
    values = statuses[-1] if statuses else {}
    locked = [v for v in statuses if v.get("Ticks locked to the IMU") == "yes"]
    overwritten = int(values.get("Sample sets overwritten unpublished", "-1"))
    superseded = int(values.get("Sample sets superseded (IMU faster than ticks)", "0"))
    drain_gave_up = int(values.get("Drain waits given up", "-1"))
    print("sets sent %d (%d partial, %d pulled apart by the sender), seen %d, missing %d; messages lost on the way %d; torn %d; "
          "twice %d; sets overwritten %d; incomplete %s; drain waits given up %d; ticks "
          "that waited %s; locked in %d of %d statuses, last locked: cut %s ms after the set, "
          "margin %s ms; frames without kernel stamp %s; %s messages a second"
          % (sent, partial, pulled_apart, seen, sent - seen, seq_lost, torn, twice, overwritten,
             values.get("Incomplete sample sets"), drain_gave_up,
             values.get("Ticks that waited for the drain"), len(locked), len(statuses),
             locked[-1].get("Cut after the set (ms)") if locked else None,
             locked[-1].get("Cut margin (ms)") if locked else None,
             values.get("Frames without kernel stamp"), stats.get("rate_hz")))
    failures = []
    timing = []  # what holds only on a guest that keeps time
    if overwritten < 0:
        failures.append("no /imu_data diagnostics with the counts")
    if not locked and mode not in ("fast", "slow"):
        timing.append("the ticks never locked to the IMU's sets")
    incomplete = int(values.get("Incomplete sample sets", "-1"))
    if torn != 0 or twice != 0:
        failures.append("%d messages mixed two sets, %d sets went out twice" % (torn, twice))
    # A missing set went in a lost message, or the node dropped it and counted it.
    missing = sent - seen
    if missing < 0 or missing > seq_lost + max(overwritten, 0) + superseded + max(incomplete, 0):
        failures.append("%d sets missing, more than lost messages %d plus overwritten %d plus "
                        "superseded %d plus incomplete %d"
                        % (missing, seq_lost, overwritten, superseded, incomplete))
    if overwritten > 0 and mode != "fast":
        timing.append("%d whole sets overwritten before a tick sent them" % overwritten)
    if mode == "lossy" and (not said or len(partial_numbers) != partial or partial == 0):
        failures.append("the simulator named no partial sets (%s)" % (said and said.group(0)))
    if incomplete < partial:
        failures.append("%d incomplete sets counted, fewer than the %d sent partial"
                        % (incomplete, partial))
    last = last_frames(candump_log)
    seen_numbers = {round(float(m.group(1)) / math.pi * 18000) & 0x7FFF
                    for m in re.finditer(r"^arrival \S+ (\S+) ", listener, re.M)}
    if mode != "fast":
        whole = whole_set_failures(sim, mode, last, seen_numbers, partial_numbers, seq_lost,
                                   late_windows(probe_log))
        failures += whole if mode != "measure" else []
    rate = float(stats.get("rate_hz", "inf"))
    if mode == "fast" and not rate <= 100.2:
        failures.append("%s messages a second, more than 100.2" % rate)

    arrivals = [(float(m.group(1)), float(m.group(2)), int(m.group(3)) * 10**9 + int(m.group(4)))
                for m in re.finditer(r"^arrival (\S+) (\S+) \d+ (\d+) (\d+)$", listener, re.M)]
    latencies = []
    far = 0
    published_partial = 0
    if mode == "imu_clock":
        failures += imu_clock_failures(sim, arrivals, last)
    for wall, avx, stamp in arrivals:
        k = round(avx / math.pi * 18000) & 0x7FFF
        if k in partial_numbers:
            published_partial += 1
            if published_partial <= 5:
                print("  set %d was sent partial, and published" % k)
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
    if published_partial:
        failures.append("%d messages carry a set sent partial" % published_partial)
    if not arrivals or (far != 0 and mode != "imu_clock"):
        failures.append("%d of %d stamps not the kernel's stamp of the frame that completed their "
                        "set" % (far, len(arrivals)))
    if mode == "measure":
        return 0
    for f in failures + timing:
        print("accounting: " + f, file=sys.stderr)
    return 1 if failures else 3 if timing else 0


if __name__ == "__main__":
    sys.exit(main())
