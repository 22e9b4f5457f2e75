#!/usr/bin/python3
"""Real decoders judge the simulated SDK's encoders (issue 8, "Done when").

Runs mi-sim-tool (path given as the first argument) to encode short clips, then asks ffprobe and
ffmpeg, which nobody here wrote, what they are: profile and size, key-frame positions, silent
decoding, the 4-byte start codes, the barcode's rate, the state file.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


class DecodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for peer in ("ffprobe", "ffmpeg"):
            if shutil.which(peer) is None:
                raise RuntimeError(f"{peer} is missing: run scripts/install-deps")
        cls.dir = tempfile.mkdtemp(prefix="mi_sim_decode.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def encode(self, name, *options, frames=None):
        path = os.path.join(self.dir, name)
        args = [TOOL, "encode", "--out", path, *options]
        if frames is not None:
            args += ["--frames", str(frames)]
        run(args)
        return path

    def probe(self, path, entries="stream=codec_name,profile,width,height"):
        return run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                    "-of", "csv=p=0", path]).stdout.strip()

    def assert_decodes_silently(self, path, fmt=None):
        args = ["ffmpeg", "-nostdin", "-v", "error"]
        if fmt:
            args += ["-f", fmt]
        result = subprocess.run(args + ["-i", path, "-f", "null", "-"], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "", "ffmpeg complained")

    def assert_four_byte_start_codes(self, path):
        data = open(path, "rb").read()
        at = data.find(b"\x00\x00\x01")
        count = 0
        while at != -1:
            self.assertTrue(at > 0 and data[at - 1] == 0, f"3-byte start code at byte {at}")
            count += 1
            at = data.find(b"\x00\x00\x01", at + 3)
        self.assertGreater(count, 0)

    def barcodes(self, path, size):
        raw = path + ".gray"
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-f", "rawvideo",
             "-pix_fmt", "gray", raw])
        out = run([TOOL, "barcode", "--size", size, "--in", raw]).stdout.split()
        return [int(v) for v in out]

    def test_h264_main_profile_size_and_key_frames(self):
        path = self.encode("main.h264", "--codec", "h264", "--profile", "main",
                           "--size", "640x360", "--fps", "15", "--gop", "30", frames=90)
        self.assertEqual(self.probe(path), "h264,Main,640,360")
        keys = [i + 1 for i, line in enumerate(self.probe(path, "frame=key_frame").split())
                if line == "1"]
        # The start asks for a key picture after starting the encoder: on a busy machine the
        # first picture is out before the request lands, and the group restarts one later.
        self.assertIn(keys, ([1, 31, 61], [1, 2, 32, 62]))
        self.assert_four_byte_start_codes(path)
        self.assert_decodes_silently(path)

    def test_h264_profiles(self):
        for profile, name in (("base", "Constrained Baseline"), ("high", "High")):
            with self.subTest(profile=profile):
                path = self.encode(f"{profile}.h264", "--profile", profile, frames=10)
                self.assertEqual(self.probe(path), f"h264,{name},640,360")
                self.assert_decodes_silently(path)

    def test_h265_decodes_silently(self):
        path = self.encode("clip.h265", "--codec", "h265", "--size", "640x360", frames=45)
        self.assertEqual(self.probe(path), "hevc,Main,640,360")
        keys = [i + 1 for i, line in enumerate(self.probe(path, "frame=key_frame").split())
                if line == "1"]
        self.assertIn(keys, ([1, 31], [1, 2, 32]))  # as above
        self.assert_four_byte_start_codes(path)
        self.assert_decodes_silently(path)

    def test_mjpeg_decodes_silently(self):
        path = self.encode("clip.mjpeg", "--codec", "mjpeg", "--size", "640x360", frames=30)
        self.assertEqual(self.probe(path, "stream=codec_name,profile,width,height,pix_fmt"),
                         "mjpeg,Baseline,640,360,yuvj420p")
        self.assert_decodes_silently(path, fmt="mjpeg")

    def test_odd_size_comes_out_rounded(self):
        path = self.encode("odd.h264", "--size", "1282x721", frames=5)
        self.assertEqual(self.probe(path), "h264,Main,1280,720")
        self.assert_decodes_silently(path)

    def test_1080p_smoke(self):
        path = self.encode("full.h264", "--size", "1920x1080", "--fps", "25", "--sensor-fps", "25",
                           "--bitrate", "4096", frames=20)
        self.assertEqual(self.probe(path), "h264,Main,1920,1080")
        self.assert_decodes_silently(path)

    def test_pack_per_nal_unit_stream_decodes(self):
        pts = os.path.join(self.dir, "nal.pts")
        # Variable rate: no filler data after the pictures.
        path = self.encode("nal.h264", "--pack-per-nal", "--rc", "vbr", "--pts", pts, frames=31)
        self.assert_decodes_silently(path)
        rows = [line.split() for line in open(pts)]
        self.assertEqual([int(r[2]) for r in (rows[0], rows[1], rows[30])], [3, 1, 3])
        self.assertTrue(all(r[3] == "1" for r in rows), "packs of a frame share the timestamp")

    def test_barcode_advances_at_the_sensor_rate(self):
        # Sensor 30 fps, encoder 15 fps: every second sensor frame reaches the encoder.
        path = self.encode("half.h264", "--sensor-fps", "30", "--fps", "15", frames=30)
        codes = self.barcodes(path, "640x360")
        self.assertEqual(len(codes), 30)
        self.assertEqual({b - a for a, b in zip(codes, codes[1:])}, {2})
        # Sensor 25, encoder 15: steps of 1 and 2 frames, 5/3 on average.
        path = self.encode("third.h264", "--sensor-fps", "25", "--fps", "15", frames=31)
        codes = self.barcodes(path, "640x360")
        self.assertLessEqual({b - a for a, b in zip(codes, codes[1:])}, {1, 2})
        self.assertEqual(codes[-1] - codes[0], 50)  # 30 pictures of 15 fps span 2 s of 25 fps

    def test_barcode_rate_in_real_time(self):
        pts = os.path.join(self.dir, "rt.pts")
        path = self.encode("rt.h264", "--realtime", "--sensor-fps", "30", "--fps", "15",
                           "--pts", pts, frames=16)
        codes = self.barcodes(path, "640x360")
        stamps = [int(line.split()[0]) for line in open(pts)]
        self.assertTrue(all(b > a for a, b in zip(stamps, stamps[1:])), "timestamps increase")
        seconds = (stamps[-1] - stamps[0]) / 1e6
        self.assertAlmostEqual((codes[-1] - codes[0]) / seconds, 30.0, delta=0.5)

    def test_two_start_callers_show_in_the_state_file(self):
        root = os.path.join(self.dir, "root")
        self.encode("callers.h264", "--starts", "2", "--root", root, "--no-teardown", frames=3)
        state = json.load(open(os.path.join(root, "run/mi-sim/state.json")))
        venc = state["venc"][0]
        self.assertTrue(venc["receiving"])
        self.assertEqual(venc["start_recv_calls"], 2)
        self.assertEqual(sorted(venc["start_recv_callers"]), ["caller-1", "caller-2"])
        trace = open(os.path.join(root, "run/mi-sim/trace.log")).read()
        self.assertIn(" caller-2 MI_VENC_StartRecvPic chn=0 -> 0x0\n", trace)

    def test_grab_shows_the_marker_where_the_configuration_says(self):
        for options, corner, axis in ((["--rotation", "0"], 0, "along_x"),
                                      (["--rotation", "90"], 1, "along_y"),
                                      (["--rotation", "180", "--mirror"], 2, "along_x"),
                                      (["--flip"], 2, "along_x")):
            with self.subTest(options=options):
                out = run([TOOL, "grab", "--out", os.path.join(self.dir, "grab.nv12"),
                           *options]).stdout.split()
                self.assertEqual(out[out.index("marker") + 1:out.index("marker") + 3],
                                 [str(corner), axis])

    def satavg(self, path, size):
        out = run(["ffmpeg", "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "nv12",
                   "-s", size, "-i", path, "-frames:v", "1", "-vf", "signalstats,metadata=print",
                   "-f", "null", "-"]).stderr
        values = [float(line.split("=", 1)[1]) for line in out.splitlines()
                  if "lavfi.signalstats.SATAVG=" in line]
        self.assertEqual(len(values), 1, out)
        return values[0]

    def test_color_to_gray_leaves_no_saturation_in_a_grabbed_frame(self):
        path = os.path.join(self.dir, "gray.nv12")
        colour = run([TOOL, "grab", "--out", path]).stdout.split()
        size = colour[colour.index("size") + 1]
        self.assertGreater(self.satavg(path, size), 20)
        run([TOOL, "grab", "--gray", "--out", path])
        self.assertLess(self.satavg(path, size), 0.5)
        # The encoders see the grey picture too.
        jpeg = self.encode("gray.mjpeg", "--codec", "mjpeg", "--gray", frames=1)
        out = run(["ffmpeg", "-nostdin", "-hide_banner", "-f", "mjpeg", "-i", jpeg, "-vf",
                   "signalstats,metadata=print", "-f", "null", "-"]).stderr
        self.assertLess(float(out.split("lavfi.signalstats.SATAVG=")[1].split()[0]), 1.0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: mi_sim_decode_test.py PATH/TO/mi-sim-tool [unittest options]")
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
