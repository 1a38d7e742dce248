#!/bin/bash
# tools/imu_plot on bags of the demo's topics at field length: /imu_data and /magnetic_data at
# 100 Hz each for each length given (minutes; 10, 60 and 240 by default), written once into
# OUT_DIR. For each bag: rosbag's own floor (the bag opened and every message read, nothing
# kept) and each imu_plot given (the project's, and any other, an older one say), one after the
# other on one core (taskset), with its wall time and peak resident size (GNU time). A
# measurement: it checks nothing.
#   bench/imu_plot_scale.sh OUT_DIR [--minutes "10 60 240"] [IMU_PLOT...]
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
shift
minutes="10 60 240"
if [ "${1:-}" = --minutes ]; then minutes="$2"; shift 2; fi
plots=("$@")
[ ${#plots[@]} -gt 0 ] || plots=("$here/../tools/imu_plot")
mkdir -p "$out"

write_bag() {  # PATH MINUTES
    [ -s "$1" ] && return
    /usr/bin/python3 - "$1" "$2" <<'PYEOF'
import math, sys
import rosbag, rospy
from geometry_msgs.msg import Vector3
from sensor_msgs.msg import Imu
path, minutes = sys.argv[1], float(sys.argv[2])
m, field = Imu(), Vector3(50.0, -100.0, 150.0)
m.header.frame_id = "imu_frame"
with rosbag.Bag(path + ".part", "w") as bag:
    for k in range(int(minutes * 60 * 100)):
        t = rospy.Time.from_sec(1_700_000_000 + k / 100)
        m.header.seq, m.header.stamp = k, t
        m.angular_velocity.x = math.sin(k / 500)
        m.linear_acceleration.z = 9.81 + 0.1 * math.sin(k / 7)
        m.orientation.z, m.orientation.w = math.sin(k / 20000), math.cos(k / 20000)
        bag.write("/imu_data", m, t)
        bag.write("/magnetic_data", field, t)
PYEOF
    mv "$1.part" "$1"
}

measure() {  # LABEL COMMAND...: wall seconds and peak resident MB, on one core
    local label="$1" figures
    shift
    figures="$(taskset -c 0 /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1)"
    printf "  %-28s %8.1f s %8d MB\n" "$label" "${figures% *}" "$(( ${figures#* } / 1024 ))"
}

for length in $minutes; do
    bag="$out/demo-${length}min.bag"
    write_bag "$bag" "$length"
    echo "== $length minutes: $(( length * 60 * 200 )) messages, $(( $(stat -c %s "$bag") / 1048576 )) MB"
    measure "rosbag floor" /usr/bin/python3 -c '
import sys, rosbag
with rosbag.Bag(sys.argv[1]) as bag:
    for _ in bag.read_messages(topics=["/imu_data", "/magnetic_data"]):
        pass' "$bag"
    for plot in "${plots[@]}"; do
        measure "$(basename "$(dirname "$plot")")/$(basename "$plot")" \
            /usr/bin/python3 "$plot" "$bag" -o "$out/demo-${length}min.png" --summary
    done
done
