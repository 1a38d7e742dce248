#!/usr/bin/python3
"""Prints every status published on /diagnostics for a while, one line each, tab-separated:
  diag SECONDS NAME LEVEL MESSAGE HARDWARE_ID KEY=VALUE ...
SECONDS counts from the listener's start, whose wall-clock time the first line gives:
  since WALL_SECONDS
  diagnostics_listener.py [SECONDS]"""
import sys
import time

import rospy
from diagnostic_msgs.msg import DiagnosticArray


def main():
    duration = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    start = time.monotonic()
    print("since %.6f" % time.time(), flush=True)

    def show(array):
        for s in array.status:
            fields = ["diag", "%.2f" % (time.monotonic() - start), s.name, str(s.level),
                      s.message, s.hardware_id] + ["%s=%s" % (v.key, v.value) for v in s.values]
            print("\t".join(fields), flush=True)

    rospy.init_node("diagnostics_listener", anonymous=True, disable_signals=True)
    rospy.Subscriber("/diagnostics", DiagnosticArray, show)
    print("listening", flush=True)
    rospy.sleep(duration)


if __name__ == "__main__":
    main()
