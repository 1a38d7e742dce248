#!/usr/bin/python3
"""Checks the /imu_data lines of imu_listener against the simulated IMU's known motion.

usage: check_imu_values.py LISTENER_LOG RATE [short]
With "short" the simulator sent 0xB3 without its z bytes, which decode as 0.
Status 1: a message holds values the IMU never sent; 3: every value is right, but header.seq
skips (a message lost between node and subscriber).
Each message must hold, quantity by quantity, the converted values of one of the last two
samples the simulator sent (its frames arrive one by one, so a message may combine two).
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expected(k, rate, short=False):
    t = k / rate
    avy = round(3000 * math.sin(math.pi * t / 2))
    avz = round(3000 * math.cos(math.pi * t / 2))
    acx = round(100 * math.sin(2 * math.pi * t))
    acy = round(100 * math.cos(2 * math.pi * t))
    yaw = 0.5 * math.sin(math.pi * t / 2)
    rad = lambda raw: raw / 18000 * math.pi
    return {
        "av": (rad(k % 32768), rad(avy), rad(avz)),
        "acc": (acx / 100, acy / 100, 0.0 if short else 981 / 100),
        "w": f32(math.cos(yaw / 2)),
        "z": f32(math.sin(yaw / 2)),
    }


def main():
    path, rate = sys.argv[1], float(sys.argv[2])
    short = len(sys.argv) > 3 and sys.argv[3] == "short"
    lines = [l.split() for l in open(path) if l.startswith("imu ")]
    if len(lines) < 20:
        print(f"only {len(lines)} messages")
        return 1
    bad = 0
    for n, f in enumerate(lines):
        seq = int(f[1])
        v = [float(x) for x in f[4:41]]
        ox, oy, oz, ow, avx, avy, avz, acx, acy, acz = v[:10]
        k = round(avx * 18000 / math.pi)
        # The sample counter wraps at 32768; a short test never gets there.
        cands = [expected(j, rate, short) for j in (k, k - 1, k + 1) if j >= 0]
        ok = (
            any((avx, avy, avz) == c["av"] for c in cands)
            and any((acx, acy, acz) == c["acc"] for c in cands)
            and any(ow == c["w"] for c in cands)
            and any(oz == c["z"] for c in cands)
            and ox == 0.0 and oy == 0.0
            and all(c == 0.0 for c in v[10:])
        )
        if not ok:
            bad += 1
            if bad <= 3:
                print("unexpected:", " ".join(f))
    seqs = [int(f[1]) for f in lines]
    print(f"{len(lines)} messages, {bad} unexpected")
    if bad:
        return 1
    if seqs != list(range(seqs[0], seqs[0] + len(seqs))):
        print("sequence numbers are not consecutive: %d messages missing"
              % (seqs[-1] - seqs[0] + 1 - len(seqs)))
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
