"""The map over a video picture in Debian's chromium, headless: the emulator plays a source moving
slowly along x, 1 m in front of the array, and a synthetic video (scripts/dot_video.py) draws a
bright dot where a camera at the array sees it. The page's map peak must stay on the dot, the
picture and the maps must keep their rates, the calibrate panel must reach the camera and its
file, a snapshot must hold the picture, and a video that goes away must be said and come back.
ZELCAMERA_VIDEO_SCREENSHOT=path saves the page as the README shows it."""

import glob
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import camera_harness as h
from browser_test import PEAK, open_browser, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import dot_video  # noqa: E402

PATH = "-0.15,0.0,-1.0:0.15,0.0,-1.0:20"  # 1.5 cm/s: 8 px a second in the picture
GRID = "-0.2,0.2,-0.2,0.2,-1.0,0.01"
GRID_Z = -1.0
VIDEO_PORT = 8091
PIPELINE = f"tcpclientsrc host=127.0.0.1 port={VIDEO_PORT} ! multipartdemux ! jpegdec"
WIDTH, HEIGHT = 640, 480
PIXEL = re.compile(r"u=(-?\d+\.\d) v=(-?\d+\.\d) px")
SECONDS = float(os.environ.get("ZELCAMERA_VIDEO_SECONDS", "10"))

# The centroid of the picture's brightest pixels (the dot, every other pixel each way), as the
# page received the picture.
FIND_DOT = """
const bitmap = zelVideo.picture();
if (!bitmap) return null;
const c = new OffscreenCanvas(bitmap.width, bitmap.height);
const ctx = c.getContext('2d');
ctx.drawImage(bitmap, 0, 0);
const d = ctx.getImageData(0, 0, c.width, c.height).data;
let n = 0, su = 0, sv = 0;
for (let y = 0; y < c.height; y += 2) {
  for (let x = 0; x < c.width; x += 2) {
    const p = y * c.width + x;
    if (d[4 * p] > 200 && d[4 * p + 1] > 200 && d[4 * p + 2] > 200) {
      n++; su += x + 0.5; sv += y + 0.5;
    }
  }
}
return n ? [su / n, sv / n, n] : null;
"""


def start_dot_video():
    return subprocess.Popen(
        [sys.executable, dot_video.__file__, f"--path={PATH}", f"--grid-z={GRID_Z}",
         f"--port={VIDEO_PORT}", f"--clock={h.BASE}/api/status"], stderr=subprocess.DEVNULL)


def peak_pixel(driver):
    m = PIXEL.fullmatch(driver.find_element(By.ID, "peak-pixel").text)
    return (float(m.group(1)), float(m.group(2))) if m else None


def shown_peak(driver):
    """The peak's position and its pixel as the page shows them, read at one moment."""
    peak_text, pixel_text = driver.execute_script(
        "return [document.getElementById('peak').textContent,"
        " document.getElementById('peak-pixel').textContent];")
    m = PEAK.fullmatch(peak_text)
    p = PIXEL.fullmatch(pixel_text)
    if not (m and p):
        return None, None
    return tuple(float(v) for v in m.groups()[:3]), (float(p.group(1)), float(p.group(2)))


def text(driver, element):
    return driver.find_element(By.ID, element).text


class MapOverPicture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.downloads = tempfile.mkdtemp(prefix="zelcamera-downloads.")
        cls.calibration = os.path.join(cls.downloads, "calibration.json")
        with open(cls.calibration, "w") as f:
            json.dump({"hfov": 60}, f)
        cls.cam = h.Camera(
            ["--geometry", h.GEOMETRY, "--source-path", PATH],
            ["--grid", GRID, "--video", PIPELINE, "--calibration", cls.calibration])
        cls.dots = start_dot_video()
        try:
            cls.driver = open_browser(cls.downloads)
        except Exception:
            cls.dots.kill()
            cls.cam.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.dots.kill()
        cls.dots.wait()
        status, err = cls.cam.stop()
        assert status == 0, err

    def picture_mode(self):
        return (text(self.driver, "video-state") == "playing" and peak_pixel(self.driver)
                and self.driver.execute_script(FIND_DOT))

    def test_1_map_peak_stays_on_the_dot(self):
        wait_until(self.picture_mode, 30, "the map over the picture")
        time.sleep(2)  # the dot's clock settles on the map times
        shot = os.environ.get("ZELCAMERA_VIDEO_SCREENSHOT")
        if shot:
            self.driver.save_screenshot(shot)
        misses, worst, samples = [], 0.0, 0
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            dot = self.driver.execute_script(FIND_DOT)
            pixel = peak_pixel(self.driver)
            if dot and pixel:
                samples += 1
                distance = math.hypot(dot[0] - pixel[0], dot[1] - pixel[1])
                worst = max(worst, distance)
                if distance > 8:
                    misses.append((round(distance, 1), dot[:2], pixel))
            time.sleep(0.1)
        self.assertGreaterEqual(samples, SECONDS / 2)  # a loaded machine reads slowly
        self.assertEqual(misses, [], f"worst {worst:.1f} px over {samples} samples")
        print(f"map peak to dot: worst {worst:.1f} px over {samples} samples", file=sys.stderr)

    def test_2_pictures_15_and_maps_20_a_second(self):
        def rates():
            self.rates = (float(text(self.driver, "video-fps")), float(text(self.driver, "fps")))
            return self.rates[0] >= 15 and self.rates[1] >= 20
        self.assertTrue(wait_until(rates, 20, "the rates", fail=False), self.rates)
        print(f"pictures/s {self.rates[0]}, maps/s {self.rates[1]}", file=sys.stderr)

    def test_3_overlay_and_status_agree_with_the_pinhole_formula(self):
        def agree():
            shown, pixel = shown_peak(self.driver)  # x, y, z to the millimetre
            want = dot_video.project(*shown, WIDTH, HEIGHT, GRID_Z, hfov=60)
            self.page_error = math.hypot(pixel[0] - want[0], pixel[1] - want[1])
            s = h.get_json("/api/status")
            p = s["peak"]
            want = dot_video.project(p["x"], p["y"], p["z"], WIDTH, HEIGHT, GRID_Z, hfov=60)
            self.status_error = math.hypot(s["peak_pixel"][0] - want[0],
                                           s["peak_pixel"][1] - want[1])
            return self.page_error <= 1 and self.status_error <= 1
        self.assertTrue(wait_until(agree, 5, "agreement", fail=False),
                        (self.page_error, self.status_error))

    def set_field(self, element, value):
        field = self.driver.find_element(By.ID, element)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(value), Keys.ENTER)

    def test_4_calibrate_panel_reaches_the_camera_and_its_file(self):
        self.set_field("cal-hfov", 70)
        wait_until(lambda: h.get_json("/api/status")["calibration"]["hfov"] == 70, 5, "hfov 70")
        with open(self.calibration) as f:
            self.assertEqual(json.load(f)["hfov"], 70)

        def follows():
            shown, pixel = shown_peak(self.driver)
            want = dot_video.project(*shown, WIDTH, HEIGHT, GRID_Z, hfov=70)
            return math.hypot(pixel[0] - want[0], pixel[1] - want[1]) <= 1
        wait_until(follows, 5, "the overlay drawn with hfov 70")
        self.set_field("cal-hfov", 200)  # refused on the page; nothing changes
        wait_until(lambda: text(self.driver, "cal-error"), 5, "#cal-error")
        self.assertEqual(h.get_json("/api/status")["calibration"]["hfov"], 70)
        self.set_field("cal-hfov", 60)
        wait_until(lambda: h.get_json("/api/status")["calibration"]["hfov"] == 60, 5, "hfov 60")

    def test_5_snapshot_holds_the_picture_under_the_map(self):
        self.driver.find_element(By.ID, "snapshot").click()
        pattern = os.path.join(self.downloads, "zelcamera-*.png")
        wait_until(lambda: [f for f in glob.glob(pattern)], 10, "the PNG")
        time.sleep(0.5)
        with Image.open(glob.glob(pattern)[0]) as image:
            image = image.convert("RGB")
            self.assertEqual(image.size, (WIDTH, HEIGHT))
            # A corner lies off the map: the video's background shows there, not black.
            r, g, b = image.getpixel((5, 5))
        self.assertTrue(abs(r - 40) < 16 and abs(g - 44) < 16 and abs(b - 52) < 16, (r, g, b))

    def test_6_lost_video_is_said_while_the_maps_go_on_and_comes_back(self):
        self.dots.kill()
        self.dots.wait()
        wait_until(lambda: text(self.driver, "video-state") == "video lost", 10, "video lost")
        status = h.get_json("/api/status")
        self.assertEqual(status["video"]["state"], "lost")
        self.assertTrue(status["video"]["reason"])
        maps = status["maps"]
        time.sleep(1)
        self.assertGreater(h.get_json("/api/status")["maps"], maps + 5)
        type(self).dots = start_dot_video()
        wait_until(lambda: text(self.driver, "video-state") == "playing", 20, "video back")


class BadSource(unittest.TestCase):
    def test_unparsable_pipeline_is_refused_before_the_array_is_touched(self):
        r = subprocess.run([h.ZELCAMERA, "--geometry", h.GEOMETRY, "--video", "zelnosuch ! thing"],
                           stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--video 'zelnosuch ! thing'", r.stderr)
        self.assertIn("zelnosuch", r.stderr.split(":", 2)[-1])


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
