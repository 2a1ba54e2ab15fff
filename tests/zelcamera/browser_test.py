"""The camera's page in Debian's chromium, headless, driven by selenium, against the emulator
with a point source: `still` (one source: the peak, the map rate, a band change through the
page, the snapshot's PNG and .npy), `moving` (a source going back and forth moves the peak) or
`listen` (a click on the source plays it: the samples come at the array's rate, no underrun).
ZELCAMERA_SCREENSHOT=path saves the page as the README shows it."""

import glob
import os
import re
import sys
import tempfile
import time
import unittest

import numpy
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import camera_harness as h

SOURCE = (0.10, -0.05, -0.30)
GRID = "-0.2,0.2,-0.2,0.2,-0.3,0.01"
PEAK = re.compile(r"x=(-?\d+\.\d{3}) y=(-?\d+\.\d{3}) z=(-?\d+\.\d{3}) m (-?\d+\.\d) dB")


def open_browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900",
                "--disable-dev-shm-usage"]:
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads, "download.prompt_for_download": False,
        "profile.default_content_setting_values.automatic_downloads": 1})
    service = Service(executable_path=os.environ.get("ZEL_CHROMEDRIVER", "/usr/bin/chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.get(h.BASE + "/")
    return driver


def peak(driver):
    """(x, y, z, level) shown in #peak, or None before the first map."""
    m = PEAK.fullmatch(driver.find_element(By.ID, "peak").text)
    return tuple(float(v) for v in m.groups()) if m else None


def wait_until(condition, timeout, what, fail=True):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    if fail:
        raise AssertionError(f"timed out waiting for {what}")
    return None


class Page(unittest.TestCase):
    sim_args = []

    @classmethod
    def setUpClass(cls):
        cls.downloads = tempfile.mkdtemp(prefix="zelcamera-downloads.")
        cls.cam = h.Camera(["--geometry", h.GEOMETRY, *cls.sim_args], ["--grid", GRID])
        try:
            cls.driver = open_browser(cls.downloads)
        except Exception:
            cls.cam.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, err = cls.cam.stop()
        assert status == 0, err


class StillSource(Page):
    sim_args = ["--source", ",".join(map(str, SOURCE))]

    def test_1_peak_shows_the_source_and_maps_arrive_20_a_second(self):
        wait_until(lambda: peak(self.driver), 15, "#peak")
        time.sleep(3)  # a steady map rate over the page's two-second average
        shot = os.environ.get("ZELCAMERA_SCREENSHOT")
        if shot:
            self.driver.save_screenshot(shot)

        # Both are read until they hold (a machine shared with other jobs can stall the browser
        # for a moment); the last reading is reported when they never do.
        def at_source():
            x, y, z, _ = self.last_peak = peak(self.driver)
            return (abs(x - SOURCE[0]) <= 0.01 and abs(y - SOURCE[1]) <= 0.01
                    and z == SOURCE[2])

        def fps_20():
            self.last_fps = float(self.driver.find_element(By.ID, "fps").text)
            return self.last_fps >= 20

        self.assertTrue(wait_until(at_source, 10, "the peak", fail=False), self.last_peak)
        self.assertTrue(wait_until(fps_20, 20, "20 maps a second", fail=False), self.last_fps)

    def test_2_band_chosen_on_the_page_reaches_the_engine(self):
        Select(self.driver.find_element(By.ID, "band")).select_by_value("octave")
        wait_until(lambda: h.get_json("/api/status")["band"] == "octave", 5, "band octave")
        freq = self.driver.find_element(By.ID, "freq")
        freq.send_keys(Keys.CONTROL, "a")
        freq.send_keys("2000", Keys.ENTER)
        wait_until(lambda: h.get_json("/api/status")["freq"] == 2000, 5, "freq 2000")
        freq.send_keys(Keys.CONTROL, "a")
        freq.send_keys("5", Keys.ENTER)  # a band with no FFT bin: refused on the page, engine unchanged
        wait_until(lambda: self.driver.find_element(By.ID, "error").text, 5, "#error")
        self.assertEqual(h.get_json("/api/status")["freq"], 2000)

    def test_3_snapshot_downloads_a_png_and_the_map(self):
        self.driver.find_element(By.ID, "snapshot").click()
        pattern = os.path.join(self.downloads, "zelcamera-*")
        wait_until(lambda: len([f for f in glob.glob(pattern)
                                if not f.endswith(".crdownload")]) == 2, 10, "two downloads")
        png = glob.glob(pattern + ".png")[0]
        with Image.open(png) as image:
            image.load()
            self.assertEqual(image.size, (520, 520))
        m = numpy.load(glob.glob(pattern + ".npy")[0])
        self.assertEqual(m.shape, (41, 41))


class MovingSource(Page):
    sim_args = ["--source-path", "-0.10,-0.05,-0.30:0.10,-0.05,-0.30:4"]

    def test_peak_follows_the_source(self):
        wait_until(lambda: peak(self.driver), 15, "#peak")
        xs = []
        for _ in range(40):
            xs.append(peak(self.driver)[0])
            time.sleep(0.2)
        self.assertGreater(max(xs) - min(xs), 0.1, xs)


class Listening(Page):
    sim_args = ["--source", ",".join(map(str, SOURCE))]

    def click_map_at(self, x, y):
        """Clicks the map where the point (x, y) is drawn."""
        grid = h.get_json("/api/status")["grid"]
        canvas = self.driver.find_element(By.ID, "map")
        size = canvas.size
        px = ((x - grid["x_min"]) / grid["increment"] + 0.5) / grid["nx"] * size["width"]
        py = (1 - ((y - grid["y_min"]) / grid["increment"] + 0.5) / grid["ny"]) * size["height"]
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, px - size["width"] / 2, py - size["height"] / 2).click().perform()

    def page_counts(self):
        """(page seconds, samples received, underruns) as the page counts them."""
        return self.driver.execute_script(
            "const s = zelAudio.stats(); return [performance.now() / 1000, s.received, s.underruns];")

    def test_click_on_the_source_plays_it_at_the_arrays_rate_without_underruns(self):
        wait_until(lambda: peak(self.driver), 15, "#peak")
        self.click_map_at(SOURCE[0], SOURCE[1])

        def listening_there():
            listen = h.get_json("/api/status")["listen"]
            point, pages = listen["point"], listen["pages"]
            return (point and abs(point[0] - SOURCE[0]) <= 0.01 and abs(point[1] - SOURCE[1]) <= 0.01
                    and pages and pages[0]["playing"])

        wait_until(listening_there, 10, "the page to play the point clicked")
        self.assertEqual(self.driver.execute_script("return zelAudio.stats().context.state"),
                         "running")
        self.assertIn("listening at", self.driver.find_element(By.ID, "listen-state").text)
        wait_until(lambda: self.page_counts()[1] > 0, 5, "the first samples")
        time.sleep(1)  # the jitter buffer fills

        # Ten seconds at a time, until one holds: a machine shared with other jobs can hold the
        # browser off the CPU for longer than any jitter buffer; the last window is reported.
        def clean_window():
            readings = []
            for _ in range(41):
                readings.append(self.page_counts())
                time.sleep(0.25)
            t = numpy.array([r[0] for r in readings])
            received = numpy.array([r[1] for r in readings], dtype=float)
            self.last_window = (numpy.polyfit(t - t[0], received, 1)[0],
                                readings[-1][2] - readings[0][2])
            rate, underruns = self.last_window
            return abs(rate / 44100 - 1) < 0.02 and underruns == 0

        self.assertTrue(any(clean_window() for _ in range(3)),
                        "samples a second, underruns: %s" % (self.last_window,))
        # The page's report reached the server, with the way of the chunks to its queue.
        page = h.get_json("/api/status")["listen"]["pages"][0]
        self.assertGreater(page["samples_received"], 8 * 44100)
        self.assertGreater(page["latency_ms"]["count"], 100)
        self.driver.find_element(By.ID, "listen-stop").click()
        wait_until(lambda: h.get_json("/api/status")["listen"]["target"] is None, 5, "the stop")


if __name__ == "__main__":
    case = {"still": StillSource, "moving": MovingSource, "listen": Listening}[sys.argv[1]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
