"""What listening costs zelcamera and how late its sound is, at the array's real rate with one page
open in headless chromium (driven by selenium) and a point source at (0.10, -0.05, -0.30) m.

Three phases of SECONDS each, in one run: not listening, the page listening to the source (a click
on it), not listening again. For each: the maps made a second (the engine's count, sampled every
half second) and shown a second (the page's), and zelcamera's CPU. While listening: the way of
the listened samples, timed on the server's clock from the kernel's receive time of the first
datagram of the newest 10 ms buffer in a chunk to the chunk made, written to the page's socket,
and queued in the page's player (the page echoes the chunk's stamp back at once, so the last
figure includes that way back); median and 99th percentile over the phase; the samples the page
received a second and its buffer underruns. Run by listen.sh inside a network namespace.
"""

import os
import sys
import time

import numpy
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "zelcamera"))
import browser_test as b  # noqa: E402
import camera_harness as h  # noqa: E402

SOURCE = b.SOURCE


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def phase(driver, pid, seconds):
    """(engine maps/s, page maps/s, CPU s/s) over `seconds`."""
    made, shown = [], []
    c0, t0 = cpu_seconds(pid), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        time.sleep(0.5)
        made.append(h.get_json("/api/status")["maps_per_second"])
        shown.append(float(driver.find_element(By.ID, "fps").text))
    return numpy.mean(made), numpy.mean(shown), (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def page_samples(driver):
    return driver.execute_script(
        "const s = zelAudio.stats(); return [performance.now() / 1000, s.received, s.underruns];")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    cam = h.Camera(["--geometry", h.GEOMETRY, "--source", ",".join(map(str, SOURCE))],
                   ["--grid", b.GRID])
    downloads = "/tmp"
    driver = None
    try:
        driver = b.open_browser(downloads)
        b.wait_until(lambda: b.peak(driver), 15, "#peak")
        time.sleep(3)
        pid = cam.camera.pid
        quiet1 = phase(driver, pid, seconds)

        test = b.Listening("test_click_on_the_source_plays_it_at_the_arrays_rate_without_underruns")
        test.driver = driver
        test.click_map_at(SOURCE[0], SOURCE[1])
        b.wait_until(lambda: page_samples(driver)[1] > 0, 10, "the first samples")
        time.sleep(2)
        start = page_samples(driver)
        listening = phase(driver, pid, seconds)
        stop = page_samples(driver)
        status = h.get_json("/api/status")
        listen = status["listen"]
        page = listen["pages"][0]
        h.post_settings({"listen": None})
        time.sleep(1)
        quiet2 = phase(driver, pid, seconds)
    finally:
        if driver:
            driver.quit()
        _, err = cam.stop()

    base = [(a + c) / 2 for a, c in zip(quiet1, quiet2)]
    print(f"zelcamera, one page in headless chromium, 44100 Hz, {seconds:.0f} s a phase, "
          f"{os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[0]}")
    print(f"{'':34s} {'not listening':>14s} {'listening':>10s} {'ratio':>7s}")
    for name, k in [("maps made a second (engine)", 0), ("maps shown a second (page)", 1),
                    ("zelcamera CPU (s/s)", 2)]:
        print(f"{name:34s} {base[k]:14.3f} {listening[k]:10.3f} {listening[k] / base[k]:7.3f}")
    rate = (stop[1] - start[1]) / (stop[0] - start[0])
    print(f"samples the page received a second: {rate:.0f} ({rate / 44100 - 1:+.2%} of 44100); "
          f"underruns during the phase: {stop[2] - start[2]}")
    print("way of a listened sample (ms, server clock)     median     p99   chunks")
    for name, times in [("arrival -> made", listen["made_ms"]),
                        ("arrival -> written to the page", page["sent_ms"]),
                        ("arrival -> the page's queue (echoed)", page["latency_ms"])]:
        print(f"  {name:44s} {times['median']:7.1f} {times['p99']:7.1f} {times['count']:8d}")
    print(err.strip().splitlines()[-1])
    print(f"load average at the end {open('/proc/loadavg').read().split()[0]}")


if __name__ == "__main__":
    main()
