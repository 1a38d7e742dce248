#!/usr/bin/python3
"""tools/imu_plot against bags written here with the rosbag API: a known motion with one planted
gap, and the files it must refuse without a traceback."""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import rosbag
import rospy
from geometry_msgs.msg import Vector3
from sensor_msgs.msg import Imu, MagneticField

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imu_plot")
START = 1_700_000_000.0


def write_bag(path, imu_topic="/imu_data", count=300, gap_after=150, gap_messages=5,
              chunk_bytes=768 * 1024, stamped_field=False, carried=()):
    """`count` messages 10 ms apart but for `gap_messages` left out after `gap_after`: one gap.
    A message whose index is in `carried` was sent with a later tick's, stamped when sent: at the
    next period's time, 0.1 ms before the next message (each index carries it one more tick).
    Angular velocity x = 0.5 sin(t); gravity on z; a yaw of 30 degrees. Every tenth period the
    field (1, -2, 3) on /magnetic_data, or with `stamped_field` in microtesla on /magnetic_field,
    stamped 5 ms before it was recorded."""
    with rosbag.Bag(path, "w", chunk_threshold=chunk_bytes) as bag:
        k = 0
        for i in range(count + gap_messages):
            if gap_after <= i < gap_after + gap_messages:
                continue
            t = START + i * 0.01
            ticks = sum(1 for c in carried if c == i)
            stamp = t + ticks * 0.01 - (0.0001 if ticks else 0)
            m = Imu()
            m.header.seq = k
            m.header.stamp = rospy.Time.from_sec(stamp)
            m.angular_velocity.x = 0.5 * math.sin(i * 0.01)
            m.linear_acceleration.z = 9.81
            m.orientation.z, m.orientation.w = math.sin(math.radians(15)), math.cos(math.radians(15))
            if imu_topic:
                bag.write(imu_topic, m, rospy.Time.from_sec(t))
            if i % 10 == 0 and stamped_field:
                f = MagneticField()
                f.header.stamp = rospy.Time.from_sec(t - 0.005)
                f.magnetic_field = Vector3(1e-6, -2e-6, 3e-6)
                bag.write("/magnetic_field", f, rospy.Time.from_sec(t))
            elif i % 10 == 0:
                bag.write("/magnetic_data", Vector3(1.0, -2.0, 3.0), rospy.Time.from_sec(t))
            k += 1


def run(*args):
    env = dict(os.environ, DISPLAY=":99")  # a stale display must not matter
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, env=env,
                          timeout=120)


class ImuPlot(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_summary_counts_the_messages_and_the_one_gap_and_the_picture_has_the_size(self):
        write_bag(self.path("run.bag"))
        r = run(self.path("run.bag"), "--summary", "--size", "800x600")
        self.assertEqual(r.returncode, 0, r.stderr)
        figures = dict(kv.split("=") for kv in r.stdout.split())
        self.assertEqual(figures["messages"], "300")
        self.assertEqual(figures["gaps"], "1")
        self.assertAlmostEqual(float(figures["max_gap_ms"]), 60.0, delta=0.5)
        self.assertAlmostEqual(float(figures["rate_hz"]), 299 / 3.04, delta=0.1)
        self.assertAlmostEqual(float(figures["yaw_deg_max"]), 30.0, delta=1e-6)
        self.assertAlmostEqual(float(figures["linear_acceleration_norm_min"]), 9.81, delta=1e-9)
        self.assertEqual(figures["magnetic_messages"], "30")  # one fell in the gap
        with open(self.path("run.png"), "rb") as png:  # beside the bag by default
            header = png.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", header[16:24]), (800, 600))

    def test_sets_carried_to_a_later_tick_are_told_from_gaps(self):
        # Carried one tick at 40 and 90, two ticks at 200 (its neighbour 201 carried one): not
        # gaps. The five missing after 150 are one.
        write_bag(self.path("carried.bag"), carried=(40, 90, 200, 200, 201))
        r = run(self.path("carried.bag"), "--summary", "-o", self.path("carried.svg"))
        self.assertEqual(r.returncode, 0, r.stderr)
        figures = dict(kv.split("=") for kv in r.stdout.split())
        self.assertEqual(figures["gaps"], "1")
        self.assertEqual(figures["carried"], "3")
        with open(self.path("carried.svg")) as svg:
            self.assertIn("1 gap, 3 sets late (nothing lost)", svg.read())

    def test_the_stamped_field_is_drawn_when_the_bare_one_is_absent(self):
        write_bag(self.path("field.bag"), count=100, gap_messages=0, stamped_field=True)
        r = run(self.path("field.bag"), "--summary", "-o", self.path("field.svg"))
        self.assertEqual(r.returncode, 0, r.stderr)
        figures = dict(kv.split("=") for kv in r.stdout.split())
        self.assertEqual(figures["magnetic_messages"], "10")
        self.assertEqual(figures["magnetic_y_min"], "-2e-06")  # in tesla, as recorded
        self.assertTrue(os.path.getsize(self.path("field.svg")) > 0)

    def test_the_only_imu_topic_is_taken_when_imu_data_is_absent(self):
        write_bag(self.path("front.bag"), imu_topic="/front/imu_data", count=50, gap_messages=0)
        out = self.path("front.svg")
        r = run(self.path("front.bag"), "-o", out, "--summary")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("taking /front/imu_data", r.stderr)
        self.assertIn("messages=50 ", r.stdout)
        self.assertTrue(os.path.getsize(out) > 0)

    def test_refusals_are_a_message_and_status_2(self):
        write_bag(self.path("good.bag"), count=100, gap_messages=0)
        write_bag(self.path("no_imu.bag"), imu_topic=None, count=50, gap_messages=0)
        with open(self.path("good.bag"), "rb") as f:
            data = f.read()
        with open(self.path("cut.bag"), "wb") as f:
            f.write(data[: len(data) // 2])
        with open(self.path("text.bag"), "w") as f:
            f.write("not a bag\n" * 20)
        # Indexed and whole, but a chunk mid-way damaged: its header, or records inside it.
        write_bag(self.path("chunks.bag"), count=400, gap_messages=0, chunk_bytes=16 * 1024)
        with rosbag.Bag(self.path("chunks.bag")) as bag:
            middle = bag._chunks[len(bag._chunks) // 2].pos
        with open(self.path("chunks.bag"), "rb") as f:
            chunks = bytearray(f.read())
        for name, start, length in (("chunk_header", middle, 64), ("chunk_body", middle + 200, 2000)):
            damaged = bytearray(chunks)
            damaged[start:start + length] = b"\xff" * length
            with open(self.path(name + ".bag"), "wb") as f:
                f.write(damaged)
        cases = [
            ("no Imu topic", [self.path("no_imu.bag")], "no sensor_msgs/Imu topic"),
            ("cut short", [self.path("cut.bag")], "rosbag reindex"),
            ("not a bag", [self.path("text.bag")], "cannot be read as a bag"),
            ("missing file", [self.path("none.bag")], "no such file"),
            ("unknown picture format", [self.path("good.bag"), "-o", self.path("x.jpg")],
             ".png, .svg or .pdf"),
            ("topic not in the bag", [self.path("good.bag"), "--imu-topic", "/other"],
             "/other is not in the bag"),
            ("an Imu topic of another type", [self.path("good.bag"), "--imu-topic", "/magnetic_data"],
             "/magnetic_data in the bag is of type geometry_msgs/Vector3; --imu-topic takes a "
             "sensor_msgs/Imu topic"),
            ("a magnetic topic of another type", [self.path("good.bag"), "--mag-topic", "/imu_data"],
             "/imu_data in the bag is of type sensor_msgs/Imu; --mag-topic takes a "
             "geometry_msgs/Vector3 or sensor_msgs/MagneticField topic"),
            ("a damaged chunk header", [self.path("chunk_header.bag")],
             "cannot be read as a bag: its index or a chunk is damaged"),
            ("damaged records in a chunk", [self.path("chunk_body.bag")], "cannot be read as a bag"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(os.path.getsize(self.path("cut.bag")), len(data) // 2)  # never reindexed


if __name__ == "__main__":
    unittest.main()
