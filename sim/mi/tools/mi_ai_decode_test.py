#!/usr/bin/python3
"""Real decoders judge the simulated audio input's encoders.

Runs mi-ai-tool (path given as the first argument) to capture a few seconds of each chip codec,
decodes it with ffmpeg, which nobody here wrote, and asks sox for the tone's frequency; the
decoded samples must also follow the captured ones (a wrong G.726 bit order still gives a tone,
but not the same samples). The time stamps must step by 48 ms.
"""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = None
TOLERANCE = 0.03


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True)


def samples(path):
    data = open(path, "rb").read()
    return struct.unpack("<%dh" % (len(data) // 2), data)


def snr_db(reference, decoded):
    signal = sum(x * x for x in reference)
    noise = sum((x - y) ** 2 for x, y in zip(reference, decoded))
    return 10 * math.log10(signal / max(noise, 1))


class AudioDecodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for peer in ("ffmpeg", "sox"):
            if shutil.which(peer) is None:
                raise RuntimeError(f"{peer} is missing: run scripts/install-deps")
        cls.dir = tempfile.mkdtemp(prefix="mi_ai_decode.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def capture(self, name, codec, rate, samples_per_frame, *options, frames=60):
        base = os.path.join(self.dir, name)
        run([TOOL, "--codec", codec, "--rate", str(rate), "--samples", str(samples_per_frame),
             "--frames", str(frames), "--out", base + ".enc", "--pcm", base + ".pcm",
             "--pts", base + ".pts", "--volume", "14", *options])
        return base

    def decode(self, base, fmt_args):
        wav = base + ".wav"
        raw = base + ".dec"
        for out in (["-y", wav], ["-f", "s16le", "-y", raw]):
            result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *fmt_args, "-i",
                                     base + ".enc", *out], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "", "ffmpeg complained")
        return wav, raw

    def rough_frequency(self, wav):
        # sox prints its statistics on standard error.
        text = subprocess.run(["sox", wav, "-n", "stat"], capture_output=True, text=True).stderr
        for line in text.splitlines():
            if line.startswith("Rough   frequency:"):
                return float(line.split(":")[1])
        self.fail("no frequency in sox's statistics:\n" + text)

    def assert_pts_every_48ms(self, base):
        stamps = [int(line.split()[0]) for line in open(base + ".pts")]
        steps = {b - a for a, b in zip(stamps, stamps[1:])}
        self.assertEqual(steps, {48000})

    def test_each_codec_gives_the_tone(self):
        cases = [
            # name, codec, rate, samples, options, ffmpeg input format, least SNR in dB
            ("alaw", "g711a", 8000, 384, [], ["-f", "alaw", "-ar", "8000", "-ac", "1"], 30),
            ("mulaw", "g711u", 8000, 384, [], ["-f", "mulaw", "-ar", "8000", "-ac", "1"], 30),
            ("g726_8k_16", "g726", 8000, 384, ["--g726-mode", "0"],
             ["-f", "g726le", "-code_size", "2", "-ar", "8000"], 10),
            ("g726_16k_m0", "g726", 16000, 768, ["--g726-mode", "0"],
             ["-f", "g726le", "-code_size", "2", "-ar", "16000"], 10),
            ("g726_32k_m2", "g726", 32000, 1536, ["--g726-mode", "2"],
             ["-f", "g726le", "-code_size", "4", "-ar", "32000"], 20),
        ]
        for name, codec, rate, per_frame, options, fmt, least_snr in cases:
            with self.subTest(name):
                base = self.capture(name, codec, rate, per_frame, *options)
                wav, raw = self.decode(base, fmt)
                self.assertAlmostEqual(self.rough_frequency(wav), 1000, delta=1000 * TOLERANCE)
                pcm, decoded = samples(base + ".pcm"), samples(raw)
                self.assertEqual(len(decoded), len(pcm))
                self.assertGreater(snr_db(pcm, decoded), least_snr)
                self.assert_pts_every_48ms(base)

    def test_the_scene_sets_the_tone(self):
        base = self.capture("tone", "g711a", 16000, 768, "--tone-hz", "600", frames=40)
        wav, _ = self.decode(base, ["-f", "alaw", "-ar", "16000", "-ac", "1"])
        self.assertAlmostEqual(self.rough_frequency(wav), 600, delta=600 * TOLERANCE)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
