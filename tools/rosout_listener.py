#!/usr/bin/python3
"""Prints the records published on /rosout for a while: "log LEVEL NODE: TEXT" per record."""
import sys

import rospy
from rosgraph_msgs.msg import Log


def main():
    duration = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    rospy.init_node("rosout_listener", anonymous=True, disable_signals=True)
    rospy.Subscriber("/rosout", Log, lambda m: print("log", m.level, m.name + ":", m.msg, flush=True))
    print("listening", flush=True)
    rospy.sleep(duration)


if __name__ == "__main__":
    main()
